#pragma once
// The program: common controls and sockets, single instance per logon session, logging, crash
// handler, the main dialog.

class CKivSettingToolApp {
  public:
    // The whole run; the process's exit code.
    static int Run();
};
