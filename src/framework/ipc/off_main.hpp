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
#include "framework/ipc/dispatcher.hpp"
#include "framework/ipc/json_text.hpp"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace halvrin::fw::ipc {

// Runs `work` on the blocking pool and answers the call with its result as
// a synchronous command would; a throw answers "{command}: interner Fehler".
void answer_off_main(std::string command, Responder responder, std::function<Result<JsonText>()> work);

// The same for work that answers with any of the results a handler may give
// (dispatcher.hpp): JsonText, ordered_json or nlohmann::json.
template <class F>
    requires(IsAnswer<std::invoke_result_t<F&>>::value &&
             !std::is_same_v<std::invoke_result_t<F&>, Result<JsonText>>)
void answer_off_main(std::string command, Responder responder, F work) {
    answer_off_main(std::move(command), std::move(responder),
                    std::function<Result<JsonText>()>(
                        [work = std::move(work)]() mutable { return detail::to_answer(work()); }));
}

}  // namespace halvrin::fw::ipc
