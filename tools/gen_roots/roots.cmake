# Adds the built-in root certificate table to the TLS module. Included from
# src/CMakeLists.txt right after the module is declared.
set(HALVRIN_ROOTS_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle the built-in root certificates are compiled from")
set(_roots_cpp ${PROJECT_BINARY_DIR}/generated/builtin_roots.cpp)
add_custom_command(
  OUTPUT ${_roots_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${HALVRIN_ROOTS_BUNDLE} -DOUTPUT=${_roots_cpp}
          -P ${PROJECT_SOURCE_DIR}/tools/gen_roots/gen_roots.cmake
  DEPENDS ${HALVRIN_ROOTS_BUNDLE} ${PROJECT_SOURCE_DIR}/tools/gen_roots/gen_roots.cmake
  COMMENT "Compiling the built-in root certificates"
  VERBATIM)
target_sources(halvrin_mail_tls PRIVATE ${_roots_cpp})
