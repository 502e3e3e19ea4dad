/*
 * Registers one IPC command that parses its request up front, handles it in blocking work and
 * answers with the resulting status, or with the error if the handling failed.
 */
#include "commands.hpp"
#include "deconstruct/deconstruct.hpp"

namespace quelp::deconstruct {

void register_commands(ipc::Registry& r) {
  r.async("deconstruct", [](ipc::Call& c) {
    auto request = c.arg_with("request", read_request);
    auto* app = &c.app;
    c.blocking([app, request]() -> ipc::Answer {
      auto done = handle_request(*app, request);
      if (!done) return fail(done.error());
      const auto& op = request.op;
      bool sizes = op == "status" || op == "uninstall" || op == "clear_cache" || op == "purge_data";
      return status(*app, sizes);
    });
  });
}

}  // namespace quelp::deconstruct
