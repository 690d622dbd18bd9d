#pragma once
// The provider's crash dump: a fault in the process writes a minidump named after the executable
// ("PATH-YYYY.MM.DD-hh.mm.ss.dmp", local time) next to it, then the process ends as it would
// have without the provider. Only faults the program leaves to their default action are taken:
// a program with handlers of its own keeps them.
void InstallDriverCrashFilter();
