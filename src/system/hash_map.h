// The default hash containers of the program's own code.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

// Hash and Eq default to absl's own choices, so HashMap<K, V> is the same type as
// absl::flat_hash_map<K, V>.
template <class K, class V, class Hash = typename absl::flat_hash_map<K, V>::hasher,
          class Eq = typename absl::flat_hash_map<K, V, Hash>::key_equal>
using HashMap = absl::flat_hash_map<K, V, Hash, Eq>;

// An insertion may rehash and move the elements, so keep no pointers to them across one.
template <class K, class Hash = typename absl::flat_hash_set<K>::hasher,
          class Eq = typename absl::flat_hash_set<K, Hash>::key_equal>
using HashSet = absl::flat_hash_set<K, Hash, Eq>;
