#pragma once
// The provider's connect: reports an outbound TCP connection of a monitored process to the agent
// through the driver channel, then lets the next provider connect with the caller's arguments
// and returns its result. It never fails a connect and never changes its arguments, except that
// an unbound socket is bound to the wildcard address and an ephemeral port first. An IPv6
// socket's connect to an IPv4-mapped address is reported as the IPv4 connection it is; native
// IPv6 destinations are only counted.
#include "platform/WinsockSpi.h"

int KIV_WSPAPI WSPConnect(platform::SOCKET s, const platform::SOCKADDR* name, int namelen,
                          platform::WSABUF* callerData, platform::WSABUF* calleeData,
                          platform::QOS* sqos, platform::QOS* gqos, int* errorCode);

// The same for a chain whose sockets are all stream sockets (its start-up served it alone): the
// socket's type is not asked.
int KIV_WSPAPI WSPConnectOfStreamChain(platform::SOCKET s, const platform::SOCKADDR* name,
                                       int namelen, platform::WSABUF* callerData,
                                       platform::WSABUF* calleeData, platform::QOS* sqos,
                                       platform::QOS* gqos, int* errorCode);
