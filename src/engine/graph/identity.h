// The two identity counters shared by components, pins and parameters.
//
// The id counter gives every component, input pin and output pin a sequential
// 32-bit id, unique for the run (a single look-up by id finds either kind). The
// unique-id counter is seeded once, before any component exists, with the
// wall-clock time in whole seconds shifted left by 10 bits; it is advanced by an
// atomic fetch-and-add.
#pragma once

#include <cstdint>

// The next sequential id (the counter starts at 1).
int32_t id_counter_next();
// The value the id counter would give next, without taking it.
int32_t id_counter_peek();

// The next 64-bit unique id.
uint64_t uuid_counter_next();
uint64_t uuid_counter_peek();

// Restarts the id counter at `next_id` and the unique-id counter at `next_uuid`
// (the production generator and tests that need known ids). The counters are
// otherwise never reset: an id stays unique for the whole run, across the release
// of the module state, so no object kept past a release can meet its id again.
void identity_counters_restart(int32_t next_id, uint64_t next_uuid);
// The seed the unique-id counter got at start-up (wall-clock seconds * 1024).
uint64_t uuid_counter_startup_seed();
