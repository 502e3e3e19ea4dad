/*
 * Binds the `youtube_*` command names to the account code. A handler reads its arguments from the
 * call, acts on the shared `Youtube` state or calls a function of this namespace, and answers with
 * a full status record, so the page can redraw from the reply alone; `youtube_adopt` answers null
 * instead. Handlers that edit the account directly change memory first, then save, then broadcast.
 */
#include "commands.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "youtube/youtube.hpp"

namespace quelp::youtube {
namespace {

std::string trimmed(std::string s) {
  // Takes unsigned char because `isspace` is undefined for negative values, which bytes of UTF-8
  // text can have as plain char.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // `base()` points just past the last character kept: for "ab " it is index 2, so only the space
  // goes. A blank string is already empty by now.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

ipc::Json answer(const Status& s) { return to_json(s); }

// A list id from the page goes into requests and the files: bounded as every id.
std::string list_arg(ipc::Call& c) {
  auto list = c.arg<std::string>("list");
  if (list.size() > kMaxId)
    throw ipc::ArgError{c.invalid("list", "invalid length " + std::to_string(list.size()) + ", expected at most " +
                                              std::to_string(kMaxId) + " bytes")};
  return list;
}

}  // namespace

void register_commands(ipc::Registry& r) {
  r.sync("youtube_status", [](ipc::Call& c) -> ipc::Answer { return answer(c.app.state<Youtube>().status()); });
  r.sync("youtube_configure", [](ipc::Call& c) -> ipc::Answer {
    auto id = trimmed(c.arg<std::string>("clientId"));
    auto secret = trimmed(c.arg<std::string>("clientSecret"));
    auto& yt = c.app.state<Youtube>();
    yt.stored.with([&](Stored& s) {
      s.client_id = id;
      s.client_secret = secret;
    });
    // A write that did not land is the answer's error: the keys would be gone at the next start.
    yt.set_error(yt.save(c.app));
    announce(c.app);
    return answer(yt.status());
  });
  r.sync("youtube_disconnect", [](ipc::Call& c) -> ipc::Answer {
    auto& yt = c.app.state<Youtube>();
    yt.forget();
    yt.set_error(yt.save(c.app));
    // Comes last because it also broadcasts: listeners then see the cleared account together with
    // the outcome of the save.
    yt.finish(c.app);
    return answer(yt.status());
  });
  r.sync("youtube_progress", [](ipc::Call& c) -> ipc::Answer {
    auto active = c.arg<bool>("active");
    auto stage = c.arg<std::string>("stage");
    auto done = c.arg<std::uint64_t>("done");
    auto total = c.arg<std::uint64_t>("total");
    auto& yt = c.app.state<Youtube>();
    if (!active) {
      yt.finish(c.app);
    } else {
      static const std::array<const char*, 6> known{"login", "lists", "waiting", "tracks", "details", "titles"};
      // An unknown stage from the page becomes "waiting", so only these six names reach the
      // progress record.
      if (std::find(known.begin(), known.end(), stage) == known.end()) stage = "waiting";
      // Both counts are capped separately before `report` bounds `done` by `total`: 12000 of 500
      // becomes 10000 of 500, then 500 of 500.
      yt.report(c.app, stage, std::min<std::uint64_t>(done, 10000), std::min<std::uint64_t>(total, 10000));
    }
    return answer(yt.status());
  });
  r.sync("youtube_connect", [](ipc::Call& c) -> ipc::Answer { return answer(connect(c.app)); });
  r.sync("youtube_reload", [](ipc::Call& c) -> ipc::Answer { return answer(reload(c.app)); });
  r.sync("youtube_load", [](ipc::Call& c) -> ipc::Answer {
    auto list = list_arg(c);
    return answer(load_list(c.app, list));
  });
  r.sync("youtube_pin", [](ipc::Call& c) -> ipc::Answer {
    auto url = c.arg<std::string>("url");
    return answer(pin(c.app, url));
  });
  r.sync("youtube_unpin", [](ipc::Call& c) -> ipc::Answer {
    auto id = c.arg<std::string>("id");
    return answer(unpin(c.app, id));
  });
  r.sync("youtube_adopt", [](ipc::Call& c) -> ipc::Answer {
    auto list = list_arg(c);
    auto tracks = c.arg_with("tracks", read_given);
    adopt(c.app, list, tracks);
    return ipc::Json();
  });
}

}  // namespace quelp::youtube
