#pragma once
// Sending whole messages.
#include "platform/Socket.h"

// Sends all `length` bytes, calling send again for the rest after a partial send; true when
// all went out. Holds no lock: a message to the box goes through its BoxConnection, which
// keeps the messages of different threads whole.
bool ZQ_Send(platform::SOCKET s, const char* bytes, int length);
