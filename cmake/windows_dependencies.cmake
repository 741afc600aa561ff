# The Windows build's third-party parts: TinyXML as built for Windows from
# Debian's source package by scripts/install-windows-deps.sh (the same
# target name as the Linux build's pkg-config one), and GoogleTest from
# Debian's sources in /usr/src/googletest, built here with the toolchain.
set(DQ_WINDOWS_DEPS ${PROJECT_SOURCE_DIR}/build-windows/deps/prefix
  CACHE PATH "Where scripts/install-windows-deps.sh put TinyXML for Windows")
find_library(DQ_TINYXML_LIBRARY tinyxml PATHS ${DQ_WINDOWS_DEPS}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT DQ_TINYXML_LIBRARY)
  message(FATAL_ERROR "TinyXML for Windows is missing: run scripts/install-windows-deps.sh")
endif()
add_library(PkgConfig::TINYXML STATIC IMPORTED)
set_target_properties(PkgConfig::TINYXML PROPERTIES
  IMPORTED_LOCATION ${DQ_TINYXML_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${DQ_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)

if(BUILD_TESTING)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(GTest::gtest_main ALIAS gtest_main)
  add_library(GTest::gtest ALIAS gtest)
endif()

# Tests of the Windows programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/windows/wine_run.sh)
