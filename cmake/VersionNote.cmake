# Gives a program its version note: an ELF note section read back by FileVersion.
function(kiv_version_note target)
  set(out ${CMAKE_BINARY_DIR}/generated/${target}_version_note.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_note.cpp.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
