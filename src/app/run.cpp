#include "app/run.hpp"

#include "core/log.hpp"

namespace halvrin::app {

int run(int /*argc*/, char** /*argv*/) {
    log::init();
    log::info(log::kAppTarget, "Halvrin.Dorv v{} gestartet ({})", HALVRIN_VERSION, "Desktop");
    return 0;
}

}  // namespace halvrin::app
