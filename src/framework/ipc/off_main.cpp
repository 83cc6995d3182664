/*
 * Posts a command's blocking work to the run time's blocking pool; the pool thread that runs it
 * also sends the answer.
 */
#include "framework/ipc/off_main.hpp"

#include "core/runtime.hpp"
#include "framework/ipc/dispatcher.hpp"

#include <exception>
#include <utility>

namespace halvrin::fw::ipc {

void answer_off_main(std::string command, Responder responder, std::function<Result<JsonText>()> work) {
    // The closure owns the command name, responder and work, because this function returns without
    // waiting for them to be used.
    asio::post(rt::Runtime::global().blocking_pool(),
               [command = std::move(command), responder = std::move(responder), work = std::move(work)] {
                   Result<JsonText> result = fail(std::string());
                   try {
                       result = work();
                   } catch (const std::exception& e) {
                       result = fail(detail::thrown_text(command, e.what()));
                   }
                   detail::answer(responder, std::move(result));
               });
}

}  // namespace halvrin::fw::ipc
