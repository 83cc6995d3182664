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
# A program inside this build folder finds the module where the build puts
# it; an installed one finds it at HALVRIN_INSTALL_EXTENSION_DIR below the
# prefix, by way of its own folder (so the prefix may be anywhere, and a
# package unpacked into another root works as well). HALVRIN_WEB_EXTENSION_DIR
# in the environment overrides both.
include(GNUInstallDirs)
set(HALVRIN_INSTALL_EXTENSION_DIR "lib/halvrin-dorv/web-extensions" CACHE STRING
  "where the page bridge's module is installed, below the prefix")
file(RELATIVE_PATH halvrin_extension_from_bindir "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${HALVRIN_INSTALL_EXTENSION_DIR}")
target_compile_definitions(halvrin_framework_gtk
  PUBLIC HALVRIN_WEB_EXTENSION_DIR="${PROJECT_BINARY_DIR}/web-extensions"
  PRIVATE HALVRIN_BUILD_DIR="${PROJECT_BINARY_DIR}"
          HALVRIN_INSTALLED_WEB_EXTENSION_DIR="${halvrin_extension_from_bindir}")
add_dependencies(halvrin_framework_gtk halvrin_page_bridge)
