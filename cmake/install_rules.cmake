# What `cmake --install BUILD --prefix P` puts under P: the four libraries
# with their headers, the CMake package DromvelQeb and the pkg-config files
# that find them, and (in the project's own build) the programs, the example
# configuration and example systemd units. The Debian packages (debian/)
# are made from the same rules.
include(CMakePackageConfigHelpers)

set(DQ_PACKAGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/DromvelQeb)
set(DQ_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/dromvel-qeb)
# The headers have a folder of their own (plexen.h is no name for the shared
# include folder); the targets and the .pc files add it, so consumers still
# write #include <dromvel_qeb.h>.
set(DQ_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/dromvel-qeb)
option(DQ_RELOCATABLE_PKGCONFIG "The .pc files find the tree from their own folder (for a private prefix)" ON)

install(TARGETS DromvelMem QebMem Plexen DromvelQeb
  EXPORT DromvelQebTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${DQ_INCLUDE_DIR})
install(FILES
  robot_library/dromvel_mem.h
  camera_library/qeb_mem.h
  camera_library/plexen.h
  consumer_library/dromvel_qeb.h
  consumer_library/dromvel_qeb.hpp
  DESTINATION ${DQ_INCLUDE_DIR})

install(EXPORT DromvelQebTargets NAMESPACE DromvelQeb:: DESTINATION ${DQ_PACKAGE_CMAKE_DIR})
configure_package_config_file(cmake/DromvelQebConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/DromvelQebConfig.cmake
  INSTALL_DESTINATION ${DQ_PACKAGE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/DromvelQebConfigVersion.cmake
  VERSION ${DromvelQeb_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/DromvelQebConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/DromvelQebConfigVersion.cmake
  DESTINATION ${DQ_PACKAGE_CMAKE_DIR})

# For a private prefix the .pc files name it relative to their own folder,
# so that the tree works wherever it is installed to; a system install
# (the Debian packages) names it as it is, which keeps users' flags clean.
if(DQ_RELOCATABLE_PKGCONFIG)
  file(RELATIVE_PATH DQ_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" DQ_PC_PREFIX "${DQ_PC_PREFIX}")
  set(DQ_PC_PREFIX "\${pcfiledir}/${DQ_PC_PREFIX}")
else()
  set(DQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(pc dromvelmem qebmem dromvelqeb)
  configure_file(cmake/pkgconfig/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

if(NOT DQ_TOP_LEVEL OR NOT DQ_PROGRAMS)
  return()
endif()

install(TARGETS DromvelFeeder QebFeeder dromvel_viewer qeb_snapshot robot_simulator camera_simulator
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES examples/qebclient.config DESTINATION ${CMAKE_INSTALL_DATADIR}/dromvel-qeb)
install(FILES examples/logrotate/qeb-feeder DESTINATION ${DQ_DOC_DIR}/logrotate)

# The units name the programs by their installed path, known only when
# installing (`cmake --install --prefix` may change it).
foreach(unit dromvel-feeder qeb-feeder)
  install(CODE "
    set(DQ_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(DQ_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
    set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${DQ_DOC_DIR}/systemd/${unit}.service\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/examples/systemd/${unit}.service.in\" \"\${unit}\" @ONLY)")
endforeach()
