# Cross-building for 32-bit Windows: the same as the 64-bit build, with
# Debian's i686 mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(DQ_MINGW i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
