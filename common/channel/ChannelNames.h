#pragma once
// The driver channel's name. Each platform's channel derives its object from this prefix (a
// named pipe on Windows, a socket in the runtime directory on Linux). Both sides take the
// name as a value, so tests and tools can run a channel of their own beside the real one.
inline constexpr char16_t kDriverChannelPrefix[] = u"Global\\KivDriver_KivAgent_Use_";
