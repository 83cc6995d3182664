find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

if(NOT EXISTS /usr/include/asio.hpp)
  message(FATAL_ERROR "standalone asio not found (Debian package libasio-dev)")
endif()
add_library(halvrin_asio INTERFACE)
# asio picks aligned_alloc/free or operator new/delete for its recycled
# memory from a libstdc++ macro that exists only once a standard header was
# included, so files that include asio first would pick the other pair than
# the rest and free with free() what operator new allocated. One choice for
# every file.
target_compile_definitions(halvrin_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(halvrin_asio INTERFACE Threads::Threads)
# asio looks for clang's coroutines only in <experimental/coroutine>, which
# libstdc++ does not have; clang 14 and later do C++20 coroutines with the
# standard <coroutine> (the fuzz build uses clang).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 14)
  target_compile_definitions(halvrin_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

if(HALVRIN_GUI)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
endif()

if(HALVRIN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(HALVRIN_BENCH)
  find_package(benchmark REQUIRED)
endif()
