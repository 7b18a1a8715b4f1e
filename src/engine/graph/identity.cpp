#include "engine/graph/identity.h"

#include <atomic>
#include <ctime>

namespace {

uint64_t startup_seed() { return static_cast<uint64_t>(std::time(nullptr)) << 10; }

// Both are initialised before main runs.
const uint64_t the_startup_seed = startup_seed();
std::atomic<uint64_t> uuid_counter{the_startup_seed};
// Used on the main thread only, but atomic costs nothing here and keeps tools quiet.
std::atomic<int32_t> id_counter{1};

}  // namespace

int32_t id_counter_next() { return id_counter.fetch_add(1, std::memory_order_relaxed); }
int32_t id_counter_peek() { return id_counter.load(std::memory_order_relaxed); }

uint64_t uuid_counter_next() { return uuid_counter.fetch_add(1, std::memory_order_relaxed); }
uint64_t uuid_counter_peek() { return uuid_counter.load(std::memory_order_relaxed); }

uint64_t uuid_counter_startup_seed() { return the_startup_seed; }

void identity_counters_restart(int32_t next_id, uint64_t next_uuid) {
  id_counter.store(next_id);
  uuid_counter.store(next_uuid);
}
