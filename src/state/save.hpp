// Writing state.json: `save` gathers the whole state and replaces the file in one
// atomic step; `save_soon` coalesces a burst of changes into one save a second
// later on the thread "quelp-save"; the exit path saves exactly once.
//
// Saves run one at a time under a process-wide lock, on whatever thread calls
// `save`. A save reads window geometry from the shell's cache and never waits for
// the GUI thread, so the GUI thread itself may save. Inside a save the queue, the
// library and the settings are read one after the other, never two locks at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "state/persisted.hpp"
#include "util/result.hpp"

namespace quelp::state {

// Writes `bytes` to the ".tmp" sibling of `path`, flushes it to disk and renames
// it over `path`. With `owner_only` the file is readable and writable by its owner
// only. Whatever lies at the ".tmp" name is removed first (a link, never what it
// points to), and the file is created afresh, so a FIFO, a link or a stale file
// there can neither stall the call nor redirect it. The first failing step
// answers its system error; the target is unchanged unless the rename succeeded.
// A failed write removes its partial ".tmp"; a failed rename leaves the complete
// one. Logs nothing.
//
// A `path` that is a symbolic link (a settings folder kept elsewhere) stays a
// link: it is followed to the file it names, and that file is replaced, with the
// temporary beside it. Only a regular file, or a name that holds nothing yet, is
// ever replaced: where a folder, a FIFO, a device or a socket is (at `path` or at
// the end of its links) nothing is created or renamed, and the call answers the
// bounded reader's text for it ("to nie jest zwykły plik"). The new file keeps
// the replaced one's owner and group where this user may set them, and its mode
// (owner-only files stay 0600).
//
// With `unique_tmp` the temporary is named after the process and a counter
// instead (".{pid}.{n}.tmp"), so several writers of one path never share it; a
// failed rename then removes it too, as nobody would ever reuse it.
Status write_atomically(const std::filesystem::path& path, std::string_view bytes, bool owner_only,
                        bool unique_tmp = false);

// A file's identity and last change: a write by anyone, a rename onto its name
// or a set-aside gives another stamp. (A rewrite in place of the same size within
// one tick of the file system's clock does not; nothing here writes that way.)
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file `path` names, links followed; nothing when there is none.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// The same, with the bytes produced piece by piece: `fill` hands each piece to
// the writer it is given, which answers the write's error. A failure of `fill`
// (or one it throws) ends the call with it, the partial ".tmp" removed and the
// target unchanged. `written`, when given, gets the stamp of the file written,
// read after the rename while the name still holds it (nothing otherwise).
using PieceWriter = std::function<Status(std::string_view)>;
Status write_atomically_by(const std::filesystem::path& path, const std::function<Status(const PieceWriter&)>& fill,
                           bool owner_only, bool unique_tmp = false, std::optional<FileStamp>* written = nullptr);

// The file a path names once every symbolic link at its last component is
// followed (the path itself when it is no link, or names nothing yet); an error
// for a loop of links. Any thread.
Result<std::filesystem::path> link_target(const std::filesystem::path& path);
// The file a write to `path` would replace, as `link_target` finds it; the error
// the write would answer when something is there that it leaves alone. Any thread.
Result<std::filesystem::path> replaceable_target(const std::filesystem::path& path);

// One window as a save sees it: the shell's cached outer rectangle (physical
// pixels; the windows are frameless, so the outer size is the inner size).
struct WindowState {
  int x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool visible = false;
  bool fullscreen = false;
  // Shown at least once in this run: a window built but never shown has no place
  // of its own yet, and keeps its stored layout as one never built does.
  bool shown = true;
  // For a hidden window: its offset from the main window when it was hidden.
  std::optional<Offset> hidden_at;
};
// By label; a window that does not exist has no entry.
using WindowStates = std::map<std::string, WindowState, std::less<>>;
WindowStates window_states(shell::App& app);

// Sets `main`, the window layouts, `eq_open` and `turntable_open` of `out` from
// the windows; what cannot be read keeps the value of `previous`, and so does a
// window not shown in this run. A hidden window keeps the offset it had when it
// was hidden, so it comes back docked wherever the main window went. While the
// screen window is full screen its stored place and size are kept (only `visible`
// follows the window), so a restart does not bring it back covering the screen.
void gather_layouts(const WindowStates& windows, const Persisted& previous, Persisted& out);

// The whole record as the running program holds it; `previous` supplies what no
// running module can give. The library comes from `previous_library` when it is
// given and the library module cannot answer (a `previous` read without its
// lists has none), else from `previous`.
Persisted gather(shell::App& app, const Persisted& previous,
                 const std::function<Persisted()>& previous_library = {});

// Gathers and writes at once; failures are only logged. Any thread.
void save(shell::App& app);
// Copies the queue into the active list now, then schedules one save a second
// after the first request of a burst. Any thread; never blocks on a save.
void save_soon(shell::App& app);
// The same request after a change that leaves the queue alone (a window moved):
// it only marks a save as due, so a drag costs nothing per move however long the
// queue is; the save gathers everything when it runs.
void save_layout_soon(shell::App& app);

// Set once the saved state was read and applied at start-up. Until then no save
// writes anything: a start-up that failed before it would otherwise replace the
// user's queue, lists and settings with defaults on its way out.
extern std::atomic<bool> STATE_RESTORED;

// Set for good by the first exit trigger; later exit triggers and delayed saves
// then write nothing.
extern std::atomic<bool> EXIT_STATE_SAVED;
// The exit path's save: writes only for the first trigger.
void exit_save(shell::App& app);
// The `quit` command: exit save, then the shell ends with code 0.
void quit(shell::App& app);

// Blocks until a save that is running now has finished.
void wait_for_saves();

// For diagnostics and tests: a delayed save is scheduled and has not woken yet;
// how many times `save_soon` was called; how many saves reached the disk; how
// many saves read the old file (the others found it as the last save left it).
bool save_pending();
std::uint64_t save_requests();
std::uint64_t saves_written();
std::uint64_t saves_reading_the_file();

}  // namespace quelp::state
