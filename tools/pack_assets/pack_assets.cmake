# Builds the asset packer and the library of the program's embedded pages
# (halvrin_embedded_assets), regenerated whenever a file under dist/ changes.
# Included from src/CMakeLists.txt.
add_executable(pack_assets ${PROJECT_SOURCE_DIR}/tools/pack_assets/pack_assets.cpp)
target_link_libraries(pack_assets PRIVATE halvrin_framework)

file(GLOB_RECURSE _dist_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/dist/*)
set(_assets_cpp ${PROJECT_BINARY_DIR}/generated/interface_assets.cpp)
add_custom_command(
  OUTPUT ${_assets_cpp}
  COMMAND pack_assets ${PROJECT_SOURCE_DIR}/dist ${_assets_cpp}
  DEPENDS pack_assets ${_dist_files}
  COMMENT "Packing the embedded pages"
  VERBATIM)
add_library(halvrin_embedded_assets STATIC ${_assets_cpp})
target_link_libraries(halvrin_embedded_assets PUBLIC halvrin_framework)
