// The one bound on what the state file may hold, for every change that makes it
// grow. A save past `kStateFileLimit` would be refused (the next start could not
// read it), and every later change of the run lost with it; so a change that
// would take the file past the bound is refused when it is asked for, where the
// user sees it, and everything that fits is saved as before.
//
// `Footprint::measure` counts what the next save would write: the queue, the list
// that mirrors it (the active one), every other list, and a margin for the small
// keys. Each change measures once and counts what it adds; a change racing another
// may still pass the bound together with it, and the save then keeps the last file
// and tells the pages ("state:too-large").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "playlist/playlist.hpp"
#include "shell/app.hpp"

namespace quelp::state {

// The bytes `e` takes in state.json as an element of an array whose elements sit
// `depth` levels deep, with the comma before it: 2 for the queue, 2 + 2 × level for
// the entries of a list (a top-level list is at level 1).
std::uint64_t entry_bytes(const playlist::Entry& e, std::size_t depth);
inline constexpr std::size_t kQueueDepth = 2;
constexpr std::size_t list_depth(std::size_t level) { return 2 + 2 * level; }
// At least what a list at `level` takes without its entries and sub-lists.
std::uint64_t list_bytes(const std::string& name, std::size_t level);
// What the keys other than the queue and the lists may take, at most.
inline constexpr std::uint64_t kSmallKeysMargin = std::uint64_t(64) << 10;

class Footprint {
 public:
  // Looks at the library, then at the queue (never both locked).
  static Footprint measure(shell::App& app);

  std::uint64_t bytes() const { return bytes_; }
  bool fits(std::uint64_t more) const;
  // What appending `e` to the queue adds (itself, and again in the list that mirrors it).
  std::uint64_t appended(const playlist::Entry& e) const;
  // Counts in the longest lead of `entries`, appended to the queue, that fits, and
  // answers its length.
  std::size_t take(const std::vector<playlist::Entry>& entries);
  // Whether the queue may become `bytes_at_queue_depth` (the sum of `entry_bytes`
  // at kQueueDepth of its new entries): a list made active, a read list handed over.
  // The list left keeps the old queue, which is counted already.
  bool fits_queue_of(std::uint64_t bytes_at_queue_depth) const;

 private:
  std::uint64_t bytes_ = 0;
  std::uint64_t queue_ = 0;  // the queue's entries at kQueueDepth
  std::optional<std::size_t> mirror_depth_;  // the active list's entries
};

// The sum of `entry_bytes` of `entries` at `depth`.
std::uint64_t entries_bytes(const std::vector<playlist::Entry>& entries, std::size_t depth);

// The refusal the user is shown, in the page language.
std::string too_large_text(shell::App& app);

}  // namespace quelp::state
