# Compiles the portal scripts of web/hub into the local actions module, so
# the injected text and the served files are the same bytes. Included from
# src/CMakeLists.txt right after the module is declared.
set(_scripts_cpp ${PROJECT_BINARY_DIR}/generated/local_actions_scripts.cpp)
set(_core_js ${PROJECT_SOURCE_DIR}/web/hub/local-actions-core.js)
set(_bridge_js ${PROJECT_SOURCE_DIR}/web/hub/local-actions-bridge.js)
add_custom_command(
  OUTPUT ${_scripts_cpp}
  COMMAND ${CMAKE_COMMAND} -DCORE=${_core_js} -DBRIDGE=${_bridge_js} -DOUTPUT=${_scripts_cpp}
          -P ${PROJECT_SOURCE_DIR}/tools/embed_scripts/embed_scripts.cmake
  DEPENDS ${_core_js} ${_bridge_js} ${PROJECT_SOURCE_DIR}/tools/embed_scripts/embed_scripts.cmake
  COMMENT "Compiling in the portal scripts"
  VERBATIM)
target_sources(halvrin_local_actions PRIVATE ${_scripts_cpp})
