# Writes a C++ source that holds the portal scripts byte for byte.
# cmake -DCORE=<core.js> -DBRIDGE=<bridge.js> -DOUTPUT=<file.cpp> -P embed_scripts.cmake
function(bytes_of file out)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

bytes_of(${CORE} core)
bytes_of(${BRIDGE} bridge)
file(WRITE ${OUTPUT}.tmp "// Generated from web/hub by tools/embed_scripts; do not edit.
#include \"local_actions/scripts.hpp\"

namespace halvrin::local_actions {
namespace {
constexpr char kCore[] = {${core}};
constexpr char kBridge[] = {${bridge}};
}  // namespace

std::string_view core_script() { return {kCore, sizeof kCore}; }
std::string_view bridge_script() { return {kBridge, sizeof kBridge}; }

}  // namespace halvrin::local_actions
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
