#pragma once
// "KivSettingTool --screenshots DIR": the pictures of the documentation, taken from the
// running program (under Xvfb on a build machine): each tab and the exception dialog.
#include <QString>

class CKivSettingToolDlg;

// Shows the dialog, saves one PNG per tab and one of the add dialog into `directory`, and
// returns; false when a picture could not be saved.
bool TakeScreenshots(CKivSettingToolDlg& dialog, const QString& directory);
