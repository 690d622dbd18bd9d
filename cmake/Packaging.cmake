# `cmake --install` and the Debian packages built by CPack from the same rules:
#   kiv                the agent, the provider, the loader, the registrar and kivconfig in
#                      /opt/kiv, DAZaver.ini and /etc/kiv/SysProc.ini as configuration files, the
#                      systemd unit; maintainer scripts register the provider and the preload entry
#   kiv-settings-tool  KivSettingTool (Qt) beside them, so hosts without a display pull no Qt
# The programs stay together: the agent reads DAZaver.ini and writes LOG/ beside itself, and the
# registrar names the provider beside itself.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install prefix" FORCE)
endif()
set(KIV_INSTALL_DIR "opt/kiv" CACHE STRING "The programs' directory, relative to the prefix")
set(KIV_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd unit, relative to the prefix")
set(KIV_PACKAGE_DIR "/${KIV_INSTALL_DIR}")  # where the package puts the programs

install(TARGETS KivAgent KivDriverRegister kivconfig RUNTIME DESTINATION ${KIV_INSTALL_DIR}
        COMPONENT agent)
install(TARGETS KivDriver kivws2 LIBRARY DESTINATION ${KIV_INSTALL_DIR} COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/DAZaver.ini DESTINATION ${KIV_INSTALL_DIR}
        COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/SysProc.ini DESTINATION etc/kiv COMPONENT agent)
configure_file(${PROJECT_SOURCE_DIR}/packaging/kivagent.service.in
               ${CMAKE_BINARY_DIR}/packaging/kivagent.service @ONLY NEWLINE_STYLE UNIX)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kivagent.service DESTINATION ${KIV_SYSTEMD_UNIT_DIR}
        COMPONENT agent)
set(KIV_PACKAGE_COMPONENTS agent)
if(TARGET KivSettingTool)
  install(TARGETS KivSettingTool RUNTIME DESTINATION ${KIV_INSTALL_DIR} COMPONENT settings_tool)
  list(APPEND KIV_PACKAGE_COMPONENTS settings_tool)
endif()

# Maintainer scripts: the shared host functions are copied into each, so none depends on a
# file the package may already have removed.
file(READ ${PROJECT_SOURCE_DIR}/packaging/debian/host-functions.sh KIV_HOST_FUNCTIONS)
string(CONFIGURE "${KIV_HOST_FUNCTIONS}" KIV_HOST_FUNCTIONS @ONLY)
set(KIV_DEBIAN_CONTROL ${CMAKE_BINARY_DIR}/packaging/debian)
foreach(script postinst prerm postrm conffiles)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in ${KIV_DEBIAN_CONTROL}/${script}
                 @ONLY NEWLINE_STYLE UNIX)
endforeach()

# The Maintainer field and the changelog's signature: Debian's DEBFULLNAME and DEBEMAIL when set
# at the first configure (as dch takes them; scripts/package.sh passes them on every run), else
# the project's maintainers.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  set(KIV_DEFAULT_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(KIV_DEFAULT_MAINTAINER "Kiv maintainers <maintainers@kiv.example.org>")
endif()
set(KIV_PACKAGE_MAINTAINER "${KIV_DEFAULT_MAINTAINER}" CACHE STRING
    "The packages' maintainer: Name <address>")
# The Debian revision: a package rebuilt from the same sources gets the next one.
set(KIV_PACKAGE_REVISION "1" CACHE STRING "Debian revision of the packages")
set(KIV_PACKAGE_VERSION "${PROJECT_VERSION}-${KIV_PACKAGE_REVISION}")

# /usr/share/doc/PACKAGE (copyright, changelog.Debian.gz) and lintian's overrides for each
# package. The changelog is compressed as Debian's tools do (gzip -9n: no name, no time stamp).
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${KIV_DEBIAN_CONTROL}/copyright
               @ONLY NEWLINE_STYLE UNIX)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${KIV_DEBIAN_CONTROL}/changelog
               @ONLY NEWLINE_STYLE UNIX)
execute_process(COMMAND gzip -9nc ${KIV_DEBIAN_CONTROL}/changelog
                OUTPUT_FILE ${KIV_DEBIAN_CONTROL}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component agent settings_tool)
  if(component STREQUAL "agent")
    set(package kiv)
  else()
    set(package kiv-settings-tool)
  endif()
  if(component IN_LIST KIV_PACKAGE_COMPONENTS)
    install(FILES ${KIV_DEBIAN_CONTROL}/copyright ${KIV_DEBIAN_CONTROL}/changelog.Debian.gz
            DESTINATION usr/share/doc/${package} COMPONENT ${component})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/${package}.lintian-overrides
            DESTINATION usr/share/lintian/overrides RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kiv")
set(CPACK_PACKAGE_CONTACT "${KIV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KIV_PACKAGE_REVISION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${KIV_PACKAGE_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME kiv)
string(CONCAT CPACK_COMPONENT_AGENT_DESCRIPTION
       "Tells the firewall which user owns each outbound connection\n"
       "KivAgent reports every outbound TCP connect of the host's users to the box,\n"
       "which applies per-user policy on a multi-user host. Where the kernel allows\n"
       "it, the kernel holds each new outbound flow until the agent has handled it;\n"
       "elsewhere the package preloads the connect hook into every program\n"
       "(/etc/ld.so.preload). The agent runs as the systemd service kivagent.")
# The kernel form sets its rules with iptables; without it the hook is preloaded.
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "iptables")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    "${KIV_DEBIAN_CONTROL}/conffiles;${KIV_DEBIAN_CONTROL}/postinst;${KIV_DEBIAN_CONTROL}/prerm;${KIV_DEBIAN_CONTROL}/postrm")

set(CPACK_DEBIAN_SETTINGS_TOOL_PACKAGE_NAME kiv-settings-tool)
set(CPACK_DEBIAN_SETTINGS_TOOL_PACKAGE_DEPENDS "kiv (= ${KIV_PACKAGE_VERSION})")
string(CONCAT CPACK_COMPONENT_SETTINGS_TOOL_DESCRIPTION
       "Kiv settings dialog\n"
       "KivSettingTool edits the agent's DAZaver.ini and tells the running agent\n"
       "what changed (kivconfig, in the kiv package, does the same from a shell).")

include(CPack)
