// The pages' tag commands: the tag sheet of the playlist window reads and writes
// through these, always on the blocking pool.
#include "commands.hpp"

#include "tags/tags.hpp"

namespace quelp::tags {

void register_commands(ipc::Registry& r) {
  r.async("tags_read", [](ipc::Call& c) {
    auto path = c.path("path");
    // A task that dies answers untagged: the sheet opens empty rather than failing.
    c.blocking_or([path] { return ipc::Answer(to_json(read(path))); }, to_json(Tags{}));
  });
  r.async("tags_write", [](ipc::Call& c) {
    auto path = c.path("path");
    auto tags = c.arg_with("tags", from_json);
    c.blocking([path, tags, app = &c.app]() -> ipc::Answer {
      auto title = write_and_rename(path, tags, *app);
      if (!title) return fail(title.error());
      return ipc::Json(*title);
    });
  });
}

}  // namespace quelp::tags
