# Cross-building for 64-bit Windows with Debian's mingw-w64, posix thread
# model (std::thread and pthreads through winpthread, linked in statically).
# cmake/mingw-w64-i686.cmake sets the 32-bit triple first and comes here.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT DEFINED DQ_MINGW)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(DQ_MINGW x86_64-w64-mingw32)
endif()
set(CMAKE_C_COMPILER ${DQ_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DQ_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${DQ_MINGW}-windres)
set(CMAKE_DLLTOOL ${DQ_MINGW}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${DQ_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthread inside each program and DLL: they
# need no DLL beyond Windows' own and ours.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
