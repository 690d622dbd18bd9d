/*
 * Passes the command line to the application and returns its exit code.
 */
#include "setting_tool/gui/KivSettingToolApp.h"

int main(int argc, char** argv) {
    return CKivSettingToolApp::Run(argc, argv);
}
