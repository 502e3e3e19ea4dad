// The openers' commands; both run on the GUI thread and only start the handler.
#include "about/about.hpp"
#include "commands.hpp"

namespace quelp::about {

void register_commands(ipc::Registry& r) {
  r.sync("about_open", [](ipc::Call& c) -> ipc::Answer {
    auto target = c.arg<std::string>("target");
    auto lang = c.opt<std::string>("lang");
    auto st = open_link(target, lang ? std::optional<std::string_view>(*lang) : std::nullopt);
    if (!st) return fail(st.error());
    return ipc::Json();
  });
  r.sync("reveal", [](ipc::Call& c) -> ipc::Answer {
    auto st = reveal(c.path("path"));
    if (!st) return fail(st.error());
    return ipc::Json();
  });
}

}  // namespace quelp::about
