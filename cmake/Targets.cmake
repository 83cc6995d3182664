# Shared compile settings and the helpers that turn a folder into a target.

add_library(halvrin_options INTERFACE)
target_compile_options(halvrin_options INTERFACE -Wall -Wextra)
if(HALVRIN_WERROR)
  target_compile_options(halvrin_options INTERFACE -Werror)
endif()
if(HALVRIN_SANITIZE)
  target_compile_options(halvrin_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(halvrin_options INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(halvrin_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(halvrin_options INTERFACE
  HALVRIN_VERSION="${PROJECT_VERSION}"
  HALVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# halvrin_library(NAME DIRS dir... [EXCLUDE dir...] DEPS target...)
# A static library of every .cpp below the given folders (relative to the
# project root). New files join on the next build without editing this file.
function(halvrin_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(dir IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${dir}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC halvrin_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE halvrin_options ${ARG_DEPS})
  endif()
endfunction()
