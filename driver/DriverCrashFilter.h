#pragma once
// The provider's crash dump: a fault in the process writes a minidump named after the executable
// ("PATH-YYYY.MM.DD-hh.mm.ss.dmp", local time) next to it, then the process ends as it would
// have without the provider, by its own fault. Only fault signals the program leaves at their
// default action are taken, each on its own: a program with handlers of its own keeps them.
// Nothing is hooked in a program running with elevated rights; a fault signal sent by another
// process writes no dump; a dump never replaces an existing file.
void InstallDriverCrashFilter();
