# A shared library that exports exactly the names in its version script,
# under its own version node, and binds its own calls to itself. Two of our
# libraries export the same C names; versioned symbols keep them from
# interposing on each other in a process that loads both.
#
# On Windows the same list becomes the DLL's .def file: the DLL (no "lib"
# prefix) exports exactly those names, undecorated.
function(add_exported_library name version_script)
  add_library(${name} SHARED ${ARGN})
  # The name find_package(DromvelQeb) gives it, also inside this build.
  add_library(DromvelQeb::${name} ALIAS ${name})
  if(WIN32)
    dq_export_definitions(${name} ${version_script})
    return()
  endif()
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${version_script}
    VERSION ${DromvelQeb_VERSION}
    SOVERSION ${DromvelQeb_VERSION_MAJOR})
  target_link_options(${name} PRIVATE
    "LINKER:--version-script=${version_script}"
    "LINKER:-Bsymbolic"
    "LINKER:--no-undefined")
endfunction()

# The names under "global:" in each version node of a version script, one
# per line, as a .def file for the DLL.
function(dq_export_definitions name version_script)
  file(READ ${version_script} script)
  string(REGEX MATCHALL "global:[^}]*" sections "${script}")
  set(names "")
  foreach(section IN LISTS sections)
    string(REGEX REPLACE "^global:" "" section "${section}")
    string(REGEX REPLACE "local:.*" "" section "${section}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" found "${section}")
    list(APPEND names ${found})
  endforeach()
  set(def "LIBRARY ${name}.dll\nEXPORTS\n")
  foreach(export IN LISTS names)
    string(APPEND def "  ${export}\n")
  endforeach()
  set(def_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
  file(GENERATE OUTPUT ${def_file} CONTENT "${def}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${version_script})
  target_sources(${name} PRIVATE ${def_file})
  # DromvelMem.dll in bin/ beside the programs, its import library
  # DromvelMem.dll.a in lib/.
  set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "" LINK_DEPENDS ${version_script}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  # And ${name}.lib for Microsoft's linker, made from the same list. For
  # 32-bit the linker looks for _name (cdecl); the import still names the
  # undecorated export.
  find_program(DQ_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(machine i386:x86-64)
  else()
    set(machine i386)
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${DQ_LLVM_DLLTOOL} -m ${machine} -d ${def_file} -l ${CMAKE_BINARY_DIR}/lib/${name}.lib
    VERBATIM)
endfunction()
