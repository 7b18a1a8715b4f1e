// Change watch for hot reload: a list of watched files (and folders), each with
// an owner and a callback, polled by resUpdateAll. The entries are found by their
// owner, so that registering, unregistering and handing over an owner's entries
// cost that owner's entries, not the list. A change fires its callback
// once the file has stayed unchanged for two further inspections, so a file
// written in several steps reloads once. File status comes from std::filesystem
// (modification time at the file system's resolution, and size).
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Program;
struct ResWatchEntry;

using ResWatchCallback = void (*)(ResWatchEntry* entry, Program* owner);

// The callback of every entry the shader programs register: rebuilds the owner.
void shader_reload_callback(ResWatchEntry* entry, Program* owner);

struct ResWatchEntry {
  ResWatchCallback callback = nullptr;
  Program* owner = nullptr;
  std::string path;               // relative to the asset base path
  int64_t modification_time = 0;  // file clock ticks
  int64_t size = 0;               // bytes; 0 for folders
  int32_t countdown = 0;          // 0 idle; kResWatchDebounce after a change was seen
  int32_t directory = 0;          // 1 when the path is a folder
  uint32_t directory_hash = 0;    // folders: sum of their files' sizes and write times
  uint64_t serial = 0;            // unique for the run; identifies the entry while callbacks run
};

// Distinct paths looked up per poll, callbacks run per poll, and inspections
// without change before a change fires.
inline constexpr int kResWatchStatBudget = 32;
inline constexpr int kResWatchMaxCallbacks = 1024;
inline constexpr int32_t kResWatchDebounce = 2;

// Watches `path` for `owner`: 1 when an entry was added, 0 for a duplicate (same
// path, callback and owner) or a path that cannot be queried.
int resRegister(const std::string& path, Program* owner, ResWatchCallback callback = shader_reload_callback);
// Removes the first entry with this path, callback and owner.
void resUnregister(const std::string& path, Program* owner, ResWatchCallback callback = shader_reload_callback);
// Removes every entry of `owner` with this callback.
void res_unregister_owner(Program* owner, ResWatchCallback callback = shader_reload_callback);
// Hands the entries of `from` (with this callback) over to `to`. With
// `drop_duplicates`, an entry whose path `to` already watches is removed instead.
void res_transfer_owner(Program* from, Program* to, bool drop_duplicates,
                        ResWatchCallback callback = shader_reload_callback);
// The paths `owner` watches with this callback, in the list's order.
std::vector<std::string> res_watched_paths(Program* owner, ResWatchCallback callback = shader_reload_callback);

// One poll: inspects up to kResWatchStatBudget distinct paths from the rotating
// cursor on, then runs the callbacks of the entries whose change has settled.
void resUpdateAll();

// Sum of the sizes and write times (low 32 bits each) of the files in a folder
// (full path); 0 with a logged error when it cannot be listed.
uint32_t hashdirectory(const std::string& folder);

// Read access for the editor and tests: every entry, in registration order (a
// read closes the gaps that removals left, so it costs the list).
const std::vector<std::unique_ptr<ResWatchEntry>>& res_watch_list();
std::size_t res_poll_cursor();
// File-status queries made by polls so far.
uint64_t res_watch_stat_queries();
