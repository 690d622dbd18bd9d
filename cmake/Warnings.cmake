# Warnings for our own targets; third-party code keeps its own flags.
function(kiv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wformat=2
                                           -Wno-missing-field-initializers)
endfunction()
