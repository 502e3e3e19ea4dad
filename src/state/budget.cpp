#include "state/budget.hpp"

#include <fmt/format.h>

#include <cmath>

#include "library/library.hpp"
#include "state/persisted.hpp"
#include "state/settings.hpp"
#include "state/text_writer.hpp"

namespace quelp::state {
namespace {

// An entry's values as the writer writes them.
std::uint64_t value_bytes(const playlist::Entry& e) {
  return TextWriter::quoted_size(e.path) + TextWriter::quoted_size(e.title) +
         float_text(std::isfinite(e.duration) ? e.duration : 0.0).size() +
         TextWriter::quoted_size(playlist::source_name(e.source));
}

// The rest of an entry at depth 0: the braces, four lines of a key each, three
// commas. Every level deeper indents its five lines and the line it opens on by
// two more spaces, and the comma and line break before it come on top.
constexpr std::uint64_t kEntryFrame = 1 + 4 * 3 + 8 + 9 + 12 + 10 + 3 + 2;
constexpr std::uint64_t frame_at(std::size_t depth) { return kEntryFrame + 2 + 12 * depth; }

}  // namespace

std::uint64_t entry_bytes(const playlist::Entry& e, std::size_t depth) { return value_bytes(e) + frame_at(depth); }

std::uint64_t entries_bytes(const std::vector<playlist::Entry>& entries, std::size_t depth) {
  std::uint64_t sum = 0;
  for (const auto& e : entries) sum += value_bytes(e);
  return sum + entries.size() * frame_at(depth);
}

std::uint64_t list_bytes(const std::string& name, std::size_t level) {
  // The object's frame with the largest id, its empty arrays written open.
  return 96 + 32 * level + TextWriter::quoted_size(name);
}

Footprint Footprint::measure(shell::App& app) {
  Footprint f;
  std::uint64_t lists = 0;
  if (auto* library = app.try_state<library::Library>()) {
    library->guarded().with([&](library::Inner& in) {
      auto walk = [&](auto& self, const std::vector<library::Node>& nodes, std::size_t level) -> void {
        for (const auto& n : nodes) {
          lists += list_bytes(n.name, level);
          // The active list is written with the queue's entries.
          if (in.active && n.id == *in.active && !f.mirror_depth_)
            f.mirror_depth_ = list_depth(level);
          else
            lists += entries_bytes(n.entries, list_depth(level));
          self(self, n.children, level + 1);
        }
      };
      walk(walk, in.nodes, 1);
    });
  }
  std::uint64_t values = 0, count = 0;
  app.state<playlist::Playlist>().guarded().with([&](playlist::Inner& in) {
    for (const auto& e : in.entries) values += value_bytes(e);
    count = in.entries.size();
  });
  f.queue_ = values + count * frame_at(kQueueDepth);
  f.bytes_ = kSmallKeysMargin + lists + f.queue_;
  if (f.mirror_depth_) f.bytes_ += values + count * frame_at(*f.mirror_depth_);
  return f;
}

bool Footprint::fits(std::uint64_t more) const { return bytes_ + more <= kStateFileLimit; }

std::uint64_t Footprint::appended(const playlist::Entry& e) const {
  const std::uint64_t v = value_bytes(e);
  return v + frame_at(kQueueDepth) + (mirror_depth_ ? v + frame_at(*mirror_depth_) : 0);
}

std::size_t Footprint::take(const std::vector<playlist::Entry>& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) {
    const std::uint64_t more = appended(e);
    if (!fits(more)) break;
    bytes_ += more;
    queue_ += entry_bytes(e, kQueueDepth);
    ++n;
  }
  return n;
}

bool Footprint::fits_queue_of(std::uint64_t bytes_at_queue_depth) const {
  return bytes_ - queue_ + bytes_at_queue_depth <= kStateFileLimit;
}

std::string too_large_text(shell::App& app) {
  const auto mb = kStateFileLimit >> 20;
  return msg(app, fmt::format("stan zająłby ponad {} MB — usuń część list albo kolejki", mb),
             fmt::format("the state would take over {} MB — remove some lists or part of the queue", mb));
}

}  // namespace quelp::state
