# Turns a PEM bundle of trusted root certificates into a C++ source holding
# one string per certificate. Run at build time:
#   cmake -DINPUT=<bundle.pem> -DOUTPUT=<file.cpp> -P gen_roots.cmake
# The program never reads the system's certificate store at run time; the
# table compiled from this file is the whole set of built-in roots.
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "gen_roots: INPUT and OUTPUT are required")
endif()
file(READ "${INPUT}" bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----" certs "${bundle}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "gen_roots: no certificate in ${INPUT}")
endif()
set(body "// Generated from ${INPUT} by tools/gen_roots; do not edit.\n")
string(APPEND body "#include <string_view>\n\nnamespace halvrin::mail::tls_roots {\n\n")
string(APPEND body "extern const std::string_view kBuiltinRootsPem[];\nextern const unsigned kBuiltinRootCount;\n\n")
string(APPEND body "const std::string_view kBuiltinRootsPem[] = {\n")
foreach(cert IN LISTS certs)
  string(REPLACE "\r" "" cert "${cert}")
  string(APPEND body "R\"PEM(${cert}\n)PEM\",\n")
endforeach()
string(APPEND body "};\n\nconst unsigned kBuiltinRootCount = ${count};\n\n}  // namespace halvrin::mail::tls_roots\n")
# Only touch the output when it changes, so an unchanged bundle rebuilds nothing.
set(tmp "${OUTPUT}.tmp")
file(WRITE "${tmp}" "${body}")
file(COPY_FILE "${tmp}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
