#pragma once
// The driver channel's name. Each platform's channel derives its objects from this prefix (the
// named mapping, events and mutex of one form; the socket of the other). Both sides take the
// name as a value, so tests and tools can run a channel of their own beside the real one.
inline constexpr char16_t kDriverChannelPrefix[] = u"Global\\KivDriver_KivAgent_Use_";
