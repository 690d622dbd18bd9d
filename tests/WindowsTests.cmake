# Unit tests of the Windows build: the tests that need no Linux facts (no sandbox, no /proc, no
# child programs), built into one program that scripts/test-wine.sh runs under Wine. A test file
# joins the list once it passes there.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)

set(KIV_WINDOWS_TESTS
    unit/agent/BoxSendersTest.cpp
    unit/common/AgentStatusFileTest.cpp
    unit/common/CrashDumpFileNameTest.cpp
    unit/driver/LocalAddressListTest.cpp
    unit/platform/ProfileDocumentTest.cpp
    unit/platform/SocketTest.cpp
    unit/setting_tool/AddIpModelTest.cpp
    unit/setting_tool/AgentCommandTest.cpp
    unit/setting_tool/BackendListModelTest.cpp
    unit/setting_tool/DiagnosticModelTest.cpp
    unit/setting_tool/ExceptionListModelTest.cpp
    unit/setting_tool/ToolLogTest.cpp
    unit/setting_tool/ToolOptionsTest.cpp
    unit/setting_tool/ToolStartupTest.cpp)
list(TRANSFORM KIV_WINDOWS_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

# Tests of the Windows backend itself.
list(APPEND KIV_WINDOWS_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/windows/WindowsBackendTest.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/windows/IdentityTest.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/windows/RecordChannelTest.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/windows/CrashHandlerTest.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/windows/RuntimeDirectoryTest.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/windows/SettingToolResourcesTest.cpp
     ${PROJECT_SOURCE_DIR}/setting_tool/win32/PngFile.cpp
     ${PROJECT_SOURCE_DIR}/setting_tool/win32/WindowsUi.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/windows/DriverRegisterTest.cpp)

# Programs the Windows tests start as child processes, built beside unit_windows.exe.
add_executable(win_channel_writer ${CMAKE_CURRENT_SOURCE_DIR}/windows/programs/channel_writer.cpp)
add_executable(win_crash_child ${CMAKE_CURRENT_SOURCE_DIR}/windows/programs/crash_child.cpp)
foreach(program win_channel_writer win_crash_child)
  string(REPLACE "win_" "" name ${program})
  set_target_properties(${program} PROPERTIES OUTPUT_NAME ${name})
  target_link_libraries(${program} PRIVATE common platform)
  kiv_warnings(${program})
endforeach()

add_executable(unit_windows ${KIV_WINDOWS_TESTS} ${CMAKE_CURRENT_SOURCE_DIR}/windows/TempDir.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/windows/ChildProcess.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/support/FileContents.cpp)
target_include_directories(unit_windows PRIVATE ${PROJECT_SOURCE_DIR}
                                                ${CMAKE_CURRENT_SOURCE_DIR}/unit/setting_tool)
target_link_libraries(unit_windows PRIVATE setting_tool_core agent_core kivdriver_core
                                           driver_register_core GTest::gtest_main GTest::gmock
                                           ZLIB::ZLIB)
kiv_warnings(unit_windows)
add_dependencies(unit_windows kivconfig  # its version resource is read back
                 KivSettingTool  # its string table and dialog templates are read back
                 win_channel_writer win_crash_child)
add_test(NAME windows.unit COMMAND unit_windows)
set_tests_properties(windows.unit PROPERTIES LABELS windows)

# Drives a running KivSettingTool.exe through its dialogs, for the Wine settings stage.
add_executable(settings_driver ${CMAKE_CURRENT_SOURCE_DIR}/windows/programs/settings_driver.cpp
                               ${PROJECT_SOURCE_DIR}/setting_tool/win32/WindowsUi.cpp)
target_include_directories(settings_driver PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(settings_driver PRIVATE setting_tool_core comctl32)
kiv_warnings(settings_driver)
add_dependencies(unit_windows settings_driver)

# A Windows program that holds a loopback connection, for the service stage's owner QUERY.
add_executable(socket_holder ${CMAKE_CURRENT_SOURCE_DIR}/windows/programs/socket_holder.cpp)
target_include_directories(socket_holder PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(socket_holder PRIVATE platform)
kiv_warnings(socket_holder)

# Reads a directory through the Windows directory client, for the stage's directory checks.
add_executable(directory_probe ${CMAKE_CURRENT_SOURCE_DIR}/windows/programs/directory_probe.cpp)
target_include_directories(directory_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(directory_probe PRIVATE platform)
kiv_warnings(directory_probe)

# The provider stage (scripts/wine-provider-stage.sh): provider_probe.exe loads the real
# KivDriver.dll and starts it for a chain over fake_provider.dll, a next provider beside it.
add_library(fake_provider SHARED ${CMAKE_CURRENT_SOURCE_DIR}/windows/programs/fake_provider.cpp)
set_target_properties(fake_provider PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY
                                                         ${CMAKE_BINARY_DIR}/test-bin)
target_include_directories(fake_provider PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fake_provider PRIVATE ws2_32)
kiv_warnings(fake_provider)
add_executable(provider_probe ${CMAKE_CURRENT_SOURCE_DIR}/windows/programs/provider_probe.cpp)
target_include_directories(provider_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(provider_probe PRIVATE ws2_32)
kiv_warnings(provider_probe)
add_dependencies(provider_probe fake_provider KivDriver)
