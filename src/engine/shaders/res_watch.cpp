#include "engine/shaders/res_watch.h"

#include <filesystem>
#include <optional>
#include <unordered_map>

#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"

namespace fs = std::filesystem;

namespace {

struct WatchStatus {
  int64_t modification_time = 0;
  int64_t size = 0;
  bool directory = false;
};

struct WatchState {
  std::vector<std::unique_ptr<ResWatchEntry>> list;  // res_watch_list, in registration order
  std::unordered_map<uint64_t, ResWatchEntry*> by_serial;
  std::size_t cursor = 0;  // res_poll_cursor
  bool list_changed = false;
  uint64_t next_serial = 1;
  uint64_t stat_queries = 0;
};

WatchState& state() { return process_state<WatchState>(); }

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

void remove_at(std::size_t index) {
  WatchState& s = state();
  s.by_serial.erase(s.list[index]->serial);
  s.list.erase(s.list.begin() + static_cast<std::ptrdiff_t>(index));
  if (index < s.cursor) {
    --s.cursor;
  }
  s.list_changed = true;
}

bool watches(Program* owner, const std::string& path, ResWatchCallback callback) {
  for (const auto& entry : state().list) {
    if (entry->owner == owner && entry->callback == callback && entry->path == path) {
      return true;
    }
  }
  return false;
}

}  // namespace

int resRegister(const std::string& path, Program* owner, ResWatchCallback callback) {
  WatchState& s = state();
  if (watches(owner, path, callback)) {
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
  entry->modification_time = status->modification_time;
  entry->size = status->size;
  entry->directory = status->directory ? 1 : 0;
  entry->serial = s.next_serial++;
  if (status->directory) {
    std::string full = dataGetFullPath(path);
    entry->directory_hash = hashdirectory(full);
    LOG_INFO("Initial hash for directory <%s> : 0x%x", full.c_str(), entry->directory_hash);
  }
  s.by_serial[entry->serial] = entry.get();
  s.list.push_back(std::move(entry));
  return 1;
}

void resUnregister(const std::string& path, Program* owner, ResWatchCallback callback) {
  WatchState& s = state();
  for (std::size_t i = 0; i < s.list.size(); ++i) {
    const ResWatchEntry& entry = *s.list[i];
    if (entry.path == path && entry.callback == callback && entry.owner == owner) {
      remove_at(i);
      return;
    }
  }
}

void res_unregister_owner(Program* owner, ResWatchCallback callback) {
  WatchState& s = state();
  for (std::size_t i = s.list.size(); i-- > 0;) {
    if (s.list[i]->owner == owner && s.list[i]->callback == callback) {
      remove_at(i);
    }
  }
}

void res_transfer_owner(Program* from, Program* to, bool drop_duplicates, ResWatchCallback callback) {
  WatchState& s = state();
  for (std::size_t i = s.list.size(); i-- > 0;) {
    ResWatchEntry& entry = *s.list[i];
    if (entry.owner != from || entry.callback != callback) {
      continue;
    }
    if (drop_duplicates && watches(to, entry.path, callback)) {
      remove_at(i);
    } else {
      entry.owner = to;
    }
  }
}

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
  std::vector<uint64_t> queue;
  if (s.cursor >= s.list.size()) {
    s.cursor = 0;
  } else {
    int budget = kResWatchStatBudget;
    std::unordered_map<std::string, std::optional<WatchStatus>> looked_up;
    while (budget > 0 && s.cursor < s.list.size()) {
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
      if (memo->second) {
        const WatchStatus& status = *memo->second;
        uint32_t hash = status.directory ? hashdirectory(dataGetFullPath(entry.path)) : 0;
        if (hash != entry.directory_hash || status.size != entry.size ||
            status.modification_time != entry.modification_time) {
          entry.directory_hash = hash;
          entry.size = status.size;
          entry.modification_time = status.modification_time;
          entry.directory = status.directory ? 1 : 0;
          entry.countdown = kResWatchDebounce;
        } else if (queue.size() < static_cast<std::size_t>(kResWatchMaxCallbacks) && entry.countdown > 0) {
          if (--entry.countdown == 0) {
            queue.push_back(entry.serial);
          }
        }
      }
      ++s.cursor;
      if (s.cursor >= s.list.size()) {
        if (budget > 0) {
          s.cursor = 0;
        }
        break;
      }
    }
  }
  // Callbacks may register and remove entries: find each queued entry again.
  for (uint64_t serial : queue) {
    auto it = s.by_serial.find(serial);
    if (it == s.by_serial.end()) {
      LOG_INFO("Resource already removed from the list. No callback called");
      continue;
    }
    ResWatchEntry* entry = it->second;
    LOG_INFO("Reloading resource %p for path:<%s>", static_cast<void*>(entry), entry->path.c_str());
    entry->callback(entry, entry->owner);
  }
  s.list_changed = false;
}

const std::vector<std::unique_ptr<ResWatchEntry>>& res_watch_list() { return state().list; }

std::size_t res_poll_cursor() { return state().cursor; }

uint64_t res_watch_stat_queries() { return state().stat_queries; }


