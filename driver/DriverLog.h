#pragma once
// The provider's debug log: lines to the system debugger output, nothing to a file. The provider
// runs inside every monitored program, so a line costs one check while nobody listens.
//
// Format and arguments are printf-style UTF-8 (the narrow text of this platform).

// "YYYY-MM-DDThh:mm:ssZ [Kiv Driver]: message", the time local (the "Z" is part of the format).
// The message is cut at 1023 bytes. Leaves the last error as it was.
void DriverLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The driver channel's debug output: one finished line per call.
void DriverChannelLog(const char* line);
