// Picking a component under a pixel: a one-invocation compute pass reads the
// material-tags target of a frame's context at the pixel and writes the draw index
// it finds into a small buffer, which is copied into the read-back buffer of the
// frame slot. The result is read when that slot comes round again (its fence has
// passed), and the draw index is resolved against the draw owners of the frame
// that asked, never of the frame that reads it.
//
// The buffers are process-wide and go with the device they were made on. Main
// thread only.
#pragma once

#include <cstdint>

struct DeferredFrame;
struct Program;

// The layout of both picking buffers (16 bytes).
struct FetchMaterialParams {
  int32_t x = 0;
  int32_t y = 0;
  int32_t result = -1;
  int32_t unused = 0;
};
static_assert(sizeof(FetchMaterialParams) == 16);

// False without a device or while it is going away (nothing can be picked);
// otherwise makes the parameter buffer on first use and returns true.
bool component_picking_ready();

struct ComponentPick {
  bool read = false;            // the slot's earlier query was read back
  int32_t draw = -1;            // the draw index it found, as read (-1: none)
  uint64_t component_uuid = 0;  // the owner of that draw in the frame that asked; 0: none
  bool dispatched = false;      // this round's query dispatched (the pixel is inside the render size)
  uint32_t tag = 0;             // the tag the query that was read back was made with
};

// One round for the pixel (x, y) of the render size: reads back the query this
// frame slot made in its previous round, then records this round's query on the
// frame context's material tags with `program` and keeps the frame's draw owners
// for it. Without program, context or tags only the read-back happens; a pixel
// outside the render size records no dispatch but still a read-back of -1.
// `tag` goes with this round's query and comes back with its result, so the
// caller can tell which of its requests a result answers. Call
// component_picking_ready first.
ComponentPick component_picking_run(const DeferredFrame& frame, Program* program, int32_t x, int32_t y,
                                    uint32_t tag = 0);

// The buffers released and the queries forgotten now (the device's shutdown and
// the release of the process state do it too, and the next device starts without
// them).
void component_picking_release();
