# Gives a program its version: an ELF note section on Linux, a VERSIONINFO resource on Windows;
# FileVersion reads either back from the file.
function(kiv_version_note target)
  if(WIN32)
    set(out ${CMAKE_BINARY_DIR}/generated/${target}_version.rc)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      set(KIV_FILE_TYPE "0x2L")  # VFT_DLL
    else()
      set(KIV_FILE_TYPE "0x1L")  # VFT_APP
    endif()
    set(KIV_TARGET_NAME ${target})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${out} @ONLY)
  else()
    set(out ${CMAKE_BINARY_DIR}/generated/${target}_version_note.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version_note.cpp.in ${out} @ONLY)
  endif()
  target_sources(${target} PRIVATE ${out})
endfunction()
