# Shared compile settings and the helpers that turn a folder into a target.

add_library(halvrin_options INTERFACE)
target_compile_options(halvrin_options INTERFACE -Wall -Wextra)
# g++ 12 reports false -Wrestrict hits inside libstdc++'s string code when
# optimising (GCC bug 105329); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(halvrin_options INTERFACE -Wno-restrict)
endif()
if(HALVRIN_WERROR)
  target_compile_options(halvrin_options INTERFACE -Werror)
endif()
if(HALVRIN_SANITIZE)
  target_compile_options(halvrin_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(halvrin_options INTERFACE -fsanitize=address,undefined)
  # clang 14's function-type check cannot lay out the prologue data of split
  # coroutine functions ("Cannot represent a difference across sections").
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(halvrin_options INTERFACE -fno-sanitize=function)
  endif()
endif()
target_include_directories(halvrin_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(halvrin_options INTERFACE
  HALVRIN_VERSION="${PROJECT_VERSION}"
  HALVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

set_property(GLOBAL PROPERTY HALVRIN_MODULE_DIRS "")

# halvrin_module(NAME DIR [DEPS target...] [PRIVATE_DEPS target...])
# One module is one folder: a library (static, or shared with
# HALVRIN_SHARED_MODULES) of the .cpp files directly in
# DIR (relative to the project root; subfolders are modules of their own).
# New files join on the next build without editing any CMake file. The target
# is called halvrin_NAME; tests below tests/DIR link it (see tests/).
# PRIVATE_DEPS are linked but their headers stay out of the modules above:
# the GTK layers take the toolkit that way, so nothing above them can
# include it.
function(halvrin_module name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  set(target halvrin_${name})
  if(sources)
    add_library(${target} ${HALVRIN_MODULE_KIND} ${sources})
    target_link_libraries(${target} PUBLIC halvrin_options ${ARG_DEPS})
    if(ARG_PRIVATE_DEPS)
      target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPS})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE halvrin_options ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY HALVRIN_MODULE_DIRS "${dir}=${target}")
endfunction()

# Fails the configure step when a .cpp file sits in a folder that no module
# claims, so nothing is silently left out of the build.
function(halvrin_check_modules)
  get_property(pairs GLOBAL PROPERTY HALVRIN_MODULE_DIRS)
  set(claimed)
  foreach(pair IN LISTS pairs)
    string(REGEX REPLACE "=.*" "" dir "${pair}")
    list(APPEND claimed "${PROJECT_SOURCE_DIR}/${dir}")
  endforeach()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/plugins/*.cpp)
  foreach(file IN LISTS all)
    get_filename_component(parent ${file} DIRECTORY)
    if(NOT parent IN_LIST claimed AND NOT file STREQUAL "${PROJECT_SOURCE_DIR}/src/main.cpp")
      message(FATAL_ERROR "${file} is in no module: add its folder with halvrin_module() in src/CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# The module target for a folder below src/, or the nearest parent's.
function(halvrin_module_for dir out)
  get_property(pairs GLOBAL PROPERTY HALVRIN_MODULE_DIRS)
  set(result "")
  while(TRUE)
    foreach(pair IN LISTS pairs)
      if(pair MATCHES "^${dir}=(.*)$")
        set(result ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(result OR NOT dir MATCHES "/")
      break()
    endif()
    string(REGEX REPLACE "/[^/]*$" "" dir "${dir}")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
