// Which file a path leads to, as the data-file layer tells it (dataStat,
// system/data.h): a small key for the caches that keep what was read or decoded
// from a file once, whatever paths name it.
#pragma once

#include <cstdint>
#include <utility>

// The device and file number of what a path leads to (links followed), so that
// two paths lead to one file exactly when their identities are equal, whatever
// spells them ("." and ".." steps, links, other hard links); with its size and
// modification time, so that a file made anew (which may be given the number of
// one removed) or changed since is another. Hashable as a key of HashMap and
// HashSet (system/hash_map.h).
struct DataFileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;  // nanoseconds since 1970

  friend bool operator==(const DataFileId&, const DataFileId&) = default;
  template <class H>
  friend H AbslHashValue(H h, const DataFileId& id) {
    return H::combine(std::move(h), id.device, id.inode, id.size, id.modified_ns);
  }
};
