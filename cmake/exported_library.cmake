# A shared library that exports exactly the names in its version script,
# under its own version node, and binds its own calls to itself. Two of our
# libraries export the same C names; versioned symbols keep them from
# interposing on each other in a process that loads both.
function(add_exported_library name version_script)
  add_library(${name} SHARED ${ARGN})
  # The name find_package(DromvelQeb) gives it, also inside this build.
  add_library(DromvelQeb::${name} ALIAS ${name})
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
