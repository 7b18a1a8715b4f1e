/*
 * Keeps the watched entries in one shared state with three views: the list owns them, a serial
 * index finds an entry's slot, and each owner has raw pointers to its own entries. Registering
 * adds to all three; removing takes an entry out of all three but leaves its slot empty, so the
 * other indexes stay right. A poll first walks the list from the cursor, compares fresh file
 * status with the stored one and queues the serials of settled changes. The callbacks run after
 * that walk, because they may change the list.
 */
#include "engine/shaders/res_watch.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "system/data.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"

namespace fs = std::filesystem;

namespace {

// For a folder `size` stays 0, matching what its entry stores; changes to its files show through
// the directory hash instead.
struct WatchStatus {
  int64_t modification_time = 0;
  int64_t size = 0;
  bool directory = false;
};

struct WatchState {
  // res_watch_list, in registration order. A removed entry leaves a null in its
  // place, so that a removal moves nothing; the nulls go when they outnumber the
  // entries (at the next poll) or when the list is read.
  std::vector<std::unique_ptr<ResWatchEntry>> list;
  std::size_t removed = 0;                         // nulls in the list
  HashMap<uint64_t, std::size_t> place_by_serial;  // each entry's index in the list
  // The pointers are borrowed from `list`. An owner whose last entry goes loses its key too.
  HashMap<Program*, std::vector<ResWatchEntry*>> by_owner;  // each owner's entries, in the list's order
  // May equal the list's size between polls; the next poll then just rewinds it.
  std::size_t cursor = 0;  // res_poll_cursor
  bool list_changed = false;
  // Grows with each registration and is not reused, so a queued serial cannot match an entry
  // registered later.
  uint64_t next_serial = 1;
  uint64_t stat_queries = 0;
};

WatchState& state() { return process_state<WatchState>(); }

// Gives nothing for an empty path, a missing file or any failed query, so callers see a complete
// status or none.
std::optional<WatchStatus> watch_stat(const std::string& path) {
  if (path.empty()) {
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path full(dataGetPath(path));
  fs::file_status status = fs::status(full, ec);
  if (ec || !fs::exists(status)) {
    return std::nullopt;
  }
  WatchStatus result;
  result.directory = fs::is_directory(status);
  if (!result.directory) {
    uintmax_t size = fs::file_size(full, ec);
    if (ec) {
      return std::nullopt;
    }
    result.size = static_cast<int64_t>(size);
  }
  fs::file_time_type time = fs::last_write_time(full, ec);
  if (ec) {
    return std::nullopt;
  }
  result.modification_time = static_cast<int64_t>(time.time_since_epoch().count());
  return result;
}

// Takes the entry out of the list (its owner's list is the caller's).
void remove_from_list(WatchState& s, const ResWatchEntry* entry) {
  auto it = s.place_by_serial.find(entry->serial);
  if (it == s.place_by_serial.end()) {
    return;
  }
  // Destroys the entry, so its serial has to be read before this and the caller must not
  // dereference its pointer afterwards.
  s.list[it->second].reset();
  s.place_by_serial.erase(it);
  ++s.removed;
  s.list_changed = true;
}

// Closes the gaps removals left; the poll cursor keeps to the entry it was at.
void compact(WatchState& s) {
  if (s.removed == 0) {
    return;
  }
  std::size_t kept = 0;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < s.list.size(); ++i) {
    // Tested before the gap check, so a cursor standing on a gap moves to the next kept entry.
    // With [A, gap, B, C] and the cursor at 2, B lands in slot 1 and the cursor becomes 1.
    if (i == s.cursor) {
      cursor = kept;
    }
    if (!s.list[i]) {
      continue;
    }
    s.place_by_serial[s.list[i]->serial] = kept;
    if (kept != i) {
      s.list[kept] = std::move(s.list[i]);
    }
    ++kept;
  }
  // A cursor past the end stays past the end, so the next poll still rewinds.
  s.cursor = s.cursor >= s.list.size() ? kept : cursor;
  s.list.resize(kept);
  s.removed = 0;
}

std::vector<ResWatchEntry*>* entries_of(WatchState& s, Program* owner) {
  auto it = s.by_owner.find(owner);
  return it == s.by_owner.end() ? nullptr : &it->second;
}

bool watches(WatchState& s, Program* owner, const std::string& path, ResWatchCallback callback) {
  const std::vector<ResWatchEntry*>* entries = entries_of(s, owner);
  return entries && std::any_of(entries->begin(), entries->end(), [&](const ResWatchEntry* entry) {
           return entry->callback == callback && entry->path == path;
         });
}

// Removes the owner's entries that `drop` picks, from its list and the watch list.
template <typename Drop>
void remove_entries_of(WatchState& s, Program* owner, Drop drop) {
  std::vector<ResWatchEntry*>* entries = entries_of(s, owner);
  if (!entries) {
    return;
  }
  // `drop` sees the entry before remove_from_list destroys it; after that its pointer is discarded
  // unread.
  std::erase_if(*entries, [&](ResWatchEntry* entry) {
    if (!drop(*entry)) {
      return false;
    }
    remove_from_list(s, entry);
    return true;
  });
  if (entries->empty()) {
    s.by_owner.erase(owner);
  }
}

}  // namespace

int resRegister(const std::string& path, Program* owner, ResWatchCallback callback) {
  WatchState& s = state();
  // Checked before the file is queried, so registering a duplicate costs no file access.
  if (watches(s, owner, path, callback)) {
    return 0;
  }
  std::optional<WatchStatus> status = watch_stat(path);
  if (!status) {
    LOG_INFO("Failed to register resource:<%s>", path.c_str());
    return 0;
  }
  auto entry = std::make_unique<ResWatchEntry>();
  entry->callback = callback;
  entry->owner = owner;
  entry->path = path;
  // The status at registration is the baseline: only later differences count as changes.
  entry->modification_time = status->modification_time;
  entry->size = status->size;
  entry->directory = status->directory ? 1 : 0;
  entry->serial = s.next_serial++;
  if (status->directory) {
    std::string full = dataGetFullPath(path);
    entry->directory_hash = hashdirectory(full);
    LOG_INFO("Initial hash for directory <%s> : 0x%x", full.c_str(), entry->directory_hash);
  }
  // The size before the push is the slot the entry will take. The owner's pointer must also be
  // taken before the entry is moved into the list; it stays valid when the list reallocates, as
  // the entry itself does not move.
  s.place_by_serial[entry->serial] = s.list.size();
  s.by_owner[owner].push_back(entry.get());
  s.list.push_back(std::move(entry));
  return 1;
}

void resUnregister(const std::string& path, Program* owner, ResWatchCallback callback) {
  // Duplicates can exist after a transfer that keeps them, so this flag limits the removal to one
  // entry.
  bool found = false;
  remove_entries_of(state(), owner, [&](const ResWatchEntry& entry) {
    if (found || entry.callback != callback || entry.path != path) {
      return false;
    }
    found = true;
    return true;
  });
}

void res_unregister_owner(Program* owner, ResWatchCallback callback) {
  remove_entries_of(state(), owner, [callback](const ResWatchEntry& entry) { return entry.callback == callback; });
}

// Moved entries keep their slot, serial and countdown, so a change still settling fires later for
// the new owner.
void res_transfer_owner(Program* from, Program* to, bool drop_duplicates, ResWatchCallback callback) {
  WatchState& s = state();
  std::vector<ResWatchEntry*>* entries = entries_of(s, from);
  if (from == to || !entries) {
    return;
  }
  std::vector<ResWatchEntry*> moving;
  std::erase_if(*entries, [&](ResWatchEntry* entry) {
    if (entry->callback != callback) {
      return false;
    }
    moving.push_back(entry);
    return true;
  });
  // `entries` points into the map, which changes from here on; the loop below works from `moving`
  // alone.
  if (entries->empty()) {
    s.by_owner.erase(from);
  }
  // From the last to the first, as the list was walked: of two entries of one path,
  // a drop of duplicates keeps the later.
  std::reverse(moving.begin(), moving.end());
  for (ResWatchEntry* entry : moving) {
    // Sees the entries this loop has already handed over. If `to` does not watch a path that
    // `from` holds at serials 3 and 8, 8 moves first and 3 is then removed.
    if (drop_duplicates && watches(s, to, entry->path, callback)) {
      remove_from_list(s, entry);
      continue;
    }
    entry->owner = to;
    s.by_owner[to].push_back(entry);
  }
  if (std::vector<ResWatchEntry*>* taken = entries_of(s, to)) {
    // Serials grow with registration: their order is the list's.
    std::sort(taken->begin(), taken->end(),
              [](const ResWatchEntry* a, const ResWatchEntry* b) { return a->serial < b->serial; });
  }
}

std::vector<std::string> res_watched_paths(Program* owner, ResWatchCallback callback) {
  std::vector<std::string> paths;
  if (const std::vector<ResWatchEntry*>* entries = entries_of(state(), owner)) {
    for (const ResWatchEntry* entry : *entries) {
      if (entry->callback == callback) {
        paths.push_back(entry->path);
      }
    }
  }
  return paths;
}

// Subfolders are skipped, not descended into. A sum does not depend on the order in which the
// folder is listed, and it wraps at 32 bits: sizes 10 and 20 with ticks 100 and 200 give 330.
uint32_t hashdirectory(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) {
    LOG_ERROR("Failed to inspect directory:%s", folder.c_str());
    return 0;
  }
  uint32_t hash = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) {
      continue;
    }
    uintmax_t size = it->file_size(entry_ec);
    // A file that cannot be queried, perhaps deleted since the listing, adds 0 for that part
    // instead of failing the whole folder.
    if (entry_ec) {
      size = 0;
    }
    fs::file_time_type time = it->last_write_time(entry_ec);
    uint64_t ticks = entry_ec ? 0 : static_cast<uint64_t>(time.time_since_epoch().count());
    hash += static_cast<uint32_t>(size) + static_cast<uint32_t>(ticks);
  }
  return hash;
}

void resUpdateAll() {
  WatchState& s = state();
  // With 5 slots, 3 gaps trigger this and 2 do not.
  if (s.removed > s.list.size() / 2) {
    compact(s);  // each removal pays for a step of it
  }
  std::vector<uint64_t> queue;
  if (s.cursor >= s.list.size()) {
    s.cursor = 0;
  } else {
    int budget = kResWatchStatBudget;
    // Entries that share a path share one query and one unit of budget within a poll. Failed
    // lookups are remembered too, but cost no budget.
    std::unordered_map<std::string, std::optional<WatchStatus>> looked_up;
    while (budget > 0 && s.cursor < s.list.size()) {
      if (!s.list[s.cursor]) {
        if (++s.cursor >= s.list.size()) {
          s.cursor = 0;
          break;
        }
        continue;
      }
      ResWatchEntry& entry = *s.list[s.cursor];
      auto memo = looked_up.find(entry.path);
      if (memo == looked_up.end()) {
        ++s.stat_queries;
        std::optional<WatchStatus> status = watch_stat(entry.path);
        if (status) {
          --budget;
        }
        memo = looked_up.emplace(entry.path, status).first;
      }
      // An unreadable path leaves the entry as it was: a file briefly missing during a save is no
      // change, and its countdown waits.
      if (memo->second) {
        const WatchStatus& status = *memo->second;
        uint32_t hash = status.directory ? hashdirectory(dataGetFullPath(entry.path)) : 0;
        if (hash != entry.directory_hash || status.size != entry.size ||
            status.modification_time != entry.modification_time) {
          // The new status becomes the baseline, so the next inspection compares against it. A
          // change sets the countdown to 2, two unchanged inspections take it to 1 and 0, and
          // another change in between starts again at 2.
          entry.directory_hash = hash;
          entry.size = status.size;
          entry.modification_time = status.modification_time;
          entry.directory = status.directory ? 1 : 0;
          entry.countdown = kResWatchDebounce;
        } else if (queue.size() < static_cast<std::size_t>(kResWatchMaxCallbacks) && entry.countdown > 0) {
          // Not reached while the queue is full, so the countdown holds and the change fires after
          // a later inspection instead of being lost.
          if (--entry.countdown == 0) {
            queue.push_back(entry.serial);
          }
        }
      }
      ++s.cursor;
      if (s.cursor >= s.list.size()) {
        // The poll stops at the list's end either way, so it inspects no entry twice. With the
        // budget spent, the cursor stays at the end and the next poll does nothing but rewind.
        if (budget > 0) {
          s.cursor = 0;
        }
        break;
      }
    }
  }
  // Callbacks may register and remove entries: find each queued entry again.
  for (uint64_t serial : queue) {
    auto it = s.place_by_serial.find(serial);
    if (it == s.place_by_serial.end()) {
      LOG_INFO("Resource already removed from the list. No callback called");
      continue;
    }
    ResWatchEntry* entry = s.list[it->second].get();
    LOG_INFO("Reloading resource %p for path:<%s>", static_cast<void*>(entry), entry->path.c_str());
    // The callback may remove this very entry, so nothing here reads it afterwards.
    entry->callback(entry, entry->owner);
  }
  s.list_changed = false;
}

const std::vector<std::unique_ptr<ResWatchEntry>>& res_watch_list() {
  // Closing the gaps first means callers meet no null. They get a reference to the live list,
  // which later registrations and removals change.
  compact(state());
  return state().list;
}

std::size_t res_poll_cursor() {
  // Makes the cursor an index into the list as res_watch_list returns it.
  compact(state());
  return state().cursor;
}

uint64_t res_watch_stat_queries() { return state().stat_queries; }


