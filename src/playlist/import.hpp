// Adding files and folders to the play queue. Paths arrive from `playlist_add`
// (dialogs, drops and paste in the playlist window), from the command line of the
// first start and from a second start (`open_files`). Files are probed through
// the audio engine for their length and titled from their tags; folders are
// walked on a thread of their own and their audio files appended in batches of
// 25, each batch broadcast, so the queue fills while the walk goes on. Paths that
// cannot be read as audio are left out and reported as a count. Adding never
// starts playback and never changes the current entry.
//
// Threads: probing and tag reads run without the queue lock, which is taken only
// for the append itself, so concurrent additions append whole batches.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "playlist/playlist.hpp"

namespace quelp::ipc {
class Registry;
}

namespace quelp::playlist {

// The extensions that count as audio, lower case, in the order the file dialog
// lists them.
inline constexpr std::array<std::string_view, 26> AUDIO_EXTENSIONS = {
    "mp3", "mp2",  "mp1", "mpa", "flac", "wav", "wave", "aiff", "aif",  "aifc", "caf", "alac", "ogg",
    "oga", "opus", "m4a", "m4b", "m4r",  "mp4", "aac",  "mka",  "webm", "weba", "mkv", "mov",  "m4v"};

// Folders are read down to this many levels (the given folder is level 1).
inline constexpr int kFolderDepth = 6;
// One request collects at most this many files over all its folders.
inline constexpr std::size_t kFolderFileLimit = 5000;
// Folder contents are appended and broadcast this many files at a time.
inline constexpr std::size_t kBatch = 25;

// The last extension of the path, ASCII letters lower-cased, is in the table.
bool is_audio(std::string_view path);

// "D:\Muzyka\a.flac" -> "/mnt/d/Muzyka/a.flac" (a letter, ':' and a slash or
// backslash; backslashes of the rest become slashes); anything else unchanged.
std::string map_drive_letter(std::string path);

// Entries for `paths` in order; a path that cannot be probed is left out with the
// warning "pomijam {}: {}". Every path is probed, whatever its extension. Any
// thread but the GUI thread (it reads files).
std::vector<Entry> read_entries(const std::vector<std::string>& paths);

// Appends to `files` the audio files under `folder`, depth-first in byte order of
// the names, a subfolder's files at its place among its siblings, down to `depth`
// levels and up to `kFolderFileLimit` files in all. Links are followed, but a
// folder that is already open higher up the walk (a link loop) is not entered
// again.
void collect(const std::string& folder, std::vector<std::string>& files, int depth);

// Starts the folder-scan thread for `folders` and returns at once; false when the
// thread cannot start. The thread appends and broadcasts the batches, then asks
// for a save once (also when it found nothing). Audio files whose paths are not
// UTF-8 text are logged and counted in "playlist:rejected"; other files that
// fail to probe are only logged.
bool scan_folders(shell::App& app, std::vector<std::string> folders);
// How many folder scans are running now (for tests and benchmarks).
std::size_t scans_running();

// Names dropped on the playlist window that are no UTF-8 text, which its page is
// never given: refused as the folder add and the command line refuse such names,
// each logged once and counted in "playlist:rejected". A folder among them is
// walked as an added folder is, and its audio files, whose paths are no text
// either, are refused the same way. Runs as a folder scan (`scans_running`);
// false when its thread cannot start.
bool refuse_dropped(shell::App& app, std::vector<std::string> names);

// The body of `playlist_add`: probes and appends the loose files, reports the
// rejected ones, saves and broadcasts, then starts the scan of the folders.
// `taken`, when given, runs once the loose files went in, while the queue's order
// lock is still held, after the scan has started and before it can announce a
// batch (the command answers the queue there). False, with nothing added and
// `taken` not run, when the queue's lock is poisoned. Blocking pool or a worker.
bool add_paths(shell::App& app, const std::vector<std::string>& paths, const std::function<void()>& taken = {});

// Appends files handed over by the system (the command line, a second start):
// existing regular files with an audio extension and a UTF-8 path; the other
// existing files are counted in "playlist:rejected", paths that name no file are not. A worker
// thread, never the GUI thread.
void open_files(shell::App& app, const std::vector<std::string>& paths);
// The command line's paths: every argument after the program's name that is
// empty or does not begin with "-".
std::vector<std::string> open_from_arguments(const std::vector<std::string>& argv);
// `open_files` on a thread of its own ("quelp-open"), so that start-up does not
// wait for the probing; on the calling thread when that thread cannot start.
void open_files_in_background(shell::App& app, std::vector<std::string> paths);

// playlist_add and audio_extensions.
void register_import_commands(ipc::Registry& r);

}  // namespace quelp::playlist
