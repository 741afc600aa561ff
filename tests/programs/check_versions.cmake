# cmake -DVERSION=x.y.z -DSOURCE_DIR=... -DBINARY_DIR=... -P check_versions.cmake
# The version of the top CMakeLists.txt is the one everything else says:
# the programs' generated header, the C header's DQ_VERSION_*, the Python
# package and its pyproject.toml, the pkg-config files when they exist.
set(failures "")

function(expect what found)
  if(NOT found STREQUAL VERSION)
    set(failures "${failures}\n  ${what} says \"${found}\", CMake says \"${VERSION}\"" PARENT_SCOPE)
  endif()
endfunction()

file(READ ${BINARY_DIR}/generated/program_version.h text)
string(REGEX MATCH "#define DQ_PROGRAM_VERSION \"([^\"]*)\"" _ "${text}")
expect("generated/program_version.h" "${CMAKE_MATCH_1}")

file(READ ${SOURCE_DIR}/consumer_library/dromvel_qeb.h text)
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define DQ_VERSION_${part} ([0-9]+)" _ "${text}")
  set(${part} "${CMAKE_MATCH_1}")
endforeach()
expect("consumer_library/dromvel_qeb.h" "${MAJOR}.${MINOR}.${PATCH}")

file(READ ${SOURCE_DIR}/python/dromvel_qeb/__init__.py text)
string(REGEX MATCH "__version__ = \"([^\"]*)\"" _ "${text}")
expect("python/dromvel_qeb/__init__.py" "${CMAKE_MATCH_1}")

# pyproject.toml either takes the package's __version__ or says the same.
file(READ ${SOURCE_DIR}/python/pyproject.toml text)
if(text MATCHES "\nversion *= *\"([^\"]*)\"")
  expect("python/pyproject.toml" "${CMAKE_MATCH_1}")
elseif(NOT text MATCHES "dynamic *= *\\[[^]]*\"version\"")
  set(failures "${failures}\n  python/pyproject.toml has neither a version nor a dynamic one")
endif()

file(GLOB pc_files ${BINARY_DIR}/pkgconfig/*.pc)
foreach(pc ${pc_files})
  file(READ ${pc} text)
  string(REGEX MATCH "\nVersion: ([^\n]*)" _ "${text}")
  get_filename_component(name ${pc} NAME)
  expect("pkg-config ${name}" "${CMAKE_MATCH_1}")
endforeach()

if(failures)
  message(FATAL_ERROR "Versions disagree:${failures}")
endif()
message(STATUS "All say ${VERSION}")
