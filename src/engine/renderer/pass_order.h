// Ordering of a frame's collected pass instances by their dependencies (CPU only).
//
// Depth first, in collected order: a request instance first places every
// unvisited request instance its dependencies name (same owner, same kind), then
// itself. A function instance without dependencies is appended; with dependencies
// it is inserted directly behind the first placed entry after which every
// dependency has been matched (each match counted, so a dependency matched by
// several entries counts each time). When there is none (a dependency queued no
// instance of the named pass this frame) the dependencies' owners' unvisited
// instances are placed first, and the function is inserted behind the last placed
// entry of any of those owners (requests and functions alike), or appended when
// they have none: it is never dropped. So without dependencies the
// collected order is kept, and function instances that land behind the same entry
// run in the reverse of their push order.
//
// A dependency cycle (an instance reached again while its own dependencies are
// being placed) is reported once per owner for the run and treated as satisfied,
// so the frame still renders.
#pragma once

#include <vector>

#include "engine/renderer/render_pass.h"

// The collected instances in order, into `ordered` (emptied first; its room is
// kept, so a frame that fits in it allocates nothing here). The collected
// instances' `visited` flags are set. `ordered` must not be `collected`.
void render_passes_order(std::vector<RenderPassInstance>& collected, std::vector<RenderPassInstance>* ordered);
