// Commands whose work blocks (a child process, a system service) but whose
// page waits for one answer: declared Deferred, they hand the work to the
// run time's blocking pool, and the main thread goes on with the windows.
//
//   commands.add(ipc::Deferred<Args>{"name"}, [](Args a, Responder r) {
//       ipc::answer_off_main("name", std::move(r), [a] { return work(a); });
//   });
#pragma once

#include "core/result.hpp"
#include "framework/ipc/call.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace halvrin::fw::ipc {

// Runs `work` on the blocking pool and answers the call with its result as
// a synchronous command would; a throw answers "{command}: interner Fehler".
void answer_off_main(std::string command, Responder responder, std::function<Result<nlohmann::json>()> work);

}  // namespace halvrin::fw::ipc
