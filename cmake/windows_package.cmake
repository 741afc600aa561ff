# The Windows ZIP of this width, dromvel-qeb-<version>-win64.zip or
# -win32.zip in the build folder: bin/ (programs and DLLs), lib/ (.lib for
# Microsoft's linker, .dll.a for mingw-w64), include/, the example
# configuration and a README for Windows users.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(DQ_WINDOWS_FLAVOUR win64)
else()
  set(DQ_WINDOWS_FLAVOUR win32)
endif()
set(DQ_ZIP_NAME dromvel-qeb-${DromvelQeb_VERSION}-${DQ_WINDOWS_FLAVOUR})
set(DQ_ZIP ${CMAKE_BINARY_DIR}/${DQ_ZIP_NAME}.zip)

set(zip_programs DromvelFeeder QebFeeder dromvel_viewer qeb_snapshot watch_robot watch_camera)
set(zip_dlls DromvelMem QebMem Plexen DromvelQeb)
set(zip_bin "")
set(zip_lib "")
foreach(target IN LISTS zip_programs zip_dlls)
  list(APPEND zip_bin $<TARGET_FILE:${target}>)
endforeach()
foreach(target IN LISTS zip_dlls)
  list(APPEND zip_lib ${CMAKE_BINARY_DIR}/lib/${target}.lib $<TARGET_LINKER_FILE:${target}>)
endforeach()
set(zip_include
  ${PROJECT_SOURCE_DIR}/robot_library/dromvel_mem.h
  ${PROJECT_SOURCE_DIR}/camera_library/qeb_mem.h
  ${PROJECT_SOURCE_DIR}/camera_library/plexen.h
  ${PROJECT_SOURCE_DIR}/consumer_library/dromvel_qeb.h
  ${PROJECT_SOURCE_DIR}/consumer_library/dromvel_qeb.hpp)
set(zip_top ${PROJECT_SOURCE_DIR}/examples/qebclient.config ${PROJECT_SOURCE_DIR}/examples/windows/README.txt)

add_custom_command(OUTPUT ${DQ_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${DQ_ZIP_NAME} ${DQ_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DQ_ZIP_NAME}/bin ${DQ_ZIP_NAME}/lib ${DQ_ZIP_NAME}/include
  COMMAND ${CMAKE_COMMAND} -E copy ${zip_bin} ${DQ_ZIP_NAME}/bin
  COMMAND ${CMAKE_COMMAND} -E copy ${zip_lib} ${DQ_ZIP_NAME}/lib
  COMMAND ${CMAKE_COMMAND} -E copy ${zip_include} ${DQ_ZIP_NAME}/include
  COMMAND ${CMAKE_COMMAND} -E copy ${zip_top} ${DQ_ZIP_NAME}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${DQ_ZIP} --format=zip ${DQ_ZIP_NAME}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${DQ_ZIP_NAME}
  DEPENDS ${zip_programs} ${zip_dlls} ${zip_include} ${zip_top}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Packing ${DQ_ZIP_NAME}.zip"
  VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${DQ_ZIP})
