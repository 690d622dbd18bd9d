#pragma once
// The program: single instance per logon session, logging, crash handler, the main dialog.

class CKivSettingToolApp {
  public:
    // The whole run; the process's exit code.
    static int Run(int argc, char** argv);
};
