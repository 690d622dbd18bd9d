// Resource and control ids of KivSettingTool.exe, shared by the resource script and the code.
// Only #define lines: the resource compiler reads this file too. The string ids are the
// settings tool's string table (setting_tool/core/ToolStrings.h).
#pragma once

#define IDD_ABOUTBOX 100
#define IDD_KIVSETTINGTOOL_DIALOG 102
#define IDR_MAINFRAME 128
#define IDD_IPEXCEPLIST 129
#define IDD_ADDIP 130
#define IDD_BACKEND_SERVICE 134
#define IDD_DIAGNOSTIC 135

// The system menu's About entry.
#define IDM_ABOUTBOX 0x0010

// "Destination Exception List" page and its entry dialog.
#define IDC_EXCEPTION_DELETE 1011
#define IDC_EXCEPTION_LIST 1013
#define IDC_EXCEPTION_ADD 1014
#define IDC_EXCEPTION_EDIT 1015
#define IDC_FIRST_ADDRESS 1018
#define IDC_ADDIP_OK 1019
#define IDC_EXCEPTION_TYPE 1023
#define IDC_SECOND_ADDRESS 1024
#define IDC_SECOND_LABEL 1027
#define IDC_FIRST_LABEL 1030
#define IDC_EXCEPTION_DESCRIPTION 1031

// "Backend-Service" page; its Add and Delete buttons are ids 1 and 2.
#define IDC_BACKEND_LIST 1033
#define IDC_BACKEND_TITLE 1034
#define IDC_BACKEND_NOTE 1035
#define IDC_BACKEND_ADD 1
#define IDC_BACKEND_DELETE 2

// "Diagnostic Log Level" page; its Apply button is id 1.
#define IDC_LEVEL_PROGRAM 1036
#define IDC_LEVEL_SLIDER 1037
#define IDC_LEVEL_DESCRIPTION 1038
#define IDC_VIEW_LOG 1039
#define IDC_LEVEL_NAME 1040
#define IDC_LEVEL_APPLY 1

// About box.
#define IDC_VERSION_TEXT 1028
#define IDC_NOTICE_TEXT 1051
