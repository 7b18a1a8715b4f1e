// Memory a load freed, handed back to the system at once.
//
// The C library keeps what a process frees for its next allocations, and gives
// the system back only the top of its heap, and that only past a threshold it
// raises as large blocks come and go. A load that reads a file, makes a mesh and
// its levels of detail and frees each once the device holds it (on a device
// whose memory is host memory, the device's copies are new mappings of their
// own, which reuse none of it) would keep its resident size at the sum of what
// it ever held. memory_give_back returns every whole free page of the heap.
//
// A call costs the walk of the allocator's free lists (milliseconds): for the
// end of a step that freed tens of megabytes, never for a frame's small frees.
// Where the C library has no such call it does nothing. Any thread.
#pragma once

void memory_give_back();
