# Builds the asset packer and the library of the program's embedded pages
# (halvrin_embedded_assets): the pages are assembled from web/ into the build
# folder's dist/ (tools/build_pages), then packed. Both steps run again
# whenever a source file under web/ changes. Included from src/CMakeLists.txt.
add_executable(pack_assets ${PROJECT_SOURCE_DIR}/tools/pack_assets/pack_assets.cpp)
target_link_libraries(pack_assets PRIVATE halvrin_framework)

find_program(HALVRIN_NODE NAMES node nodejs REQUIRED)
find_program(HALVRIN_WOFF2 NAMES woff2_compress REQUIRED)
# The pages' fonts, from Debian's packages fonts-inter and fonts-comfortaa
# (the display face of the wordmark): fonts/<name>.woff2 in dist/ and dist/hub/.
set(HALVRIN_PAGE_FONTS
  inter-400=/usr/share/fonts/opentype/inter/Inter-Regular.otf
  inter-600=/usr/share/fonts/opentype/inter/Inter-SemiBold.otf
  inter-700=/usr/share/fonts/opentype/inter/Inter-Bold.otf
  comfortaa-700=/usr/share/fonts/truetype/comfortaa/Comfortaa-Bold.ttf)
set(_font_files)
foreach(entry IN LISTS HALVRIN_PAGE_FONTS)
  string(REGEX REPLACE "^[^=]*=" "" file ${entry})
  list(APPEND _font_files ${file})
endforeach()
set(_web ${PROJECT_SOURCE_DIR}/web)
file(GLOB_RECURSE _web_files CONFIGURE_DEPENDS
  ${_web}/hub/* ${_web}/chat/* ${_web}/main/src/* ${_web}/main/index.html
  ${_web}/main/build.mjs ${_web}/main/package-lock.json)
set(_dist ${PROJECT_BINARY_DIR}/dist)
set(_dist_stamp ${PROJECT_BINARY_DIR}/generated/dist.stamp)
add_custom_command(
  OUTPUT ${_dist_stamp}
  COMMAND ${CMAKE_COMMAND} -DWEB=${_web} -DOUT=${_dist} -DNODE=${HALVRIN_NODE}
          -DWOFF2=${HALVRIN_WOFF2} "-DFONTS=${HALVRIN_PAGE_FONTS}"
          -P ${PROJECT_SOURCE_DIR}/tools/build_pages/build_pages.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${_dist_stamp}
  DEPENDS ${_web_files} ${_font_files} ${PROJECT_SOURCE_DIR}/tools/build_pages/build_pages.cmake
  COMMENT "Building the pages"
  VERBATIM)

set(_assets_cpp ${PROJECT_BINARY_DIR}/generated/interface_assets.cpp)
add_custom_command(
  OUTPUT ${_assets_cpp}
  COMMAND pack_assets ${_dist} ${_assets_cpp}
  DEPENDS pack_assets ${_dist_stamp}
  COMMENT "Packing the embedded pages"
  VERBATIM)
add_library(halvrin_embedded_assets STATIC ${_assets_cpp})
target_link_libraries(halvrin_embedded_assets PUBLIC halvrin_framework)
