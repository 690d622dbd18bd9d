# Warnings for our own targets; third-party code keeps its own flags.
function(kiv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wformat=2
                                           -Wno-missing-field-initializers)
  if(WIN32)
    # mingw's g++ reads format(printf) as the Microsoft runtime's dialect (no %zu), while the
    # programs format with mingw's C99 printf (libstdc++ selects it); the Linux build checks the
    # same format strings. va_list carries an ABI attribute there that std::atomic drops.
    target_compile_options(${target} PRIVATE -Wno-format -Wno-ignored-attributes)
  endif()
endfunction()
