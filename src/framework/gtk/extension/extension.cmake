# The page bridge's web-process half: a module WebKit loads into every web
# process of the program's web context. Written in C, so the module glob of
# its folder (which takes .cpp files) leaves it alone. Included from
# src/CMakeLists.txt with the GTK layer.
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(halvrin_page_bridge MODULE ${PROJECT_SOURCE_DIR}/src/framework/gtk/extension/page_bridge.c)
target_link_libraries(halvrin_page_bridge PRIVATE PkgConfig::WEBKIT_EXTENSION)
target_compile_options(halvrin_page_bridge PRIVATE -Wall -Wextra)
if(HALVRIN_WERROR)
  target_compile_options(halvrin_page_bridge PRIVATE -Werror)
endif()
set_target_properties(halvrin_page_bridge PROPERTIES
  PREFIX "" OUTPUT_NAME page_bridge
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/web-extensions)
# The program finds the module here unless HALVRIN_WEB_EXTENSION_DIR says otherwise.
target_compile_definitions(halvrin_framework_gtk PUBLIC
  HALVRIN_WEB_EXTENSION_DIR="${PROJECT_BINARY_DIR}/web-extensions")
add_dependencies(halvrin_framework_gtk halvrin_page_bridge)
