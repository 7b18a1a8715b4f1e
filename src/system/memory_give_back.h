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

// Fixes how the C library gives memory back from then on, for the whole
// process: a block of 32 MiB or more gets a mapping of its own, returned when
// freed, and a heap's top is returned once 4 MiB of it are free. Left to
// itself the library raises both thresholds whenever a large block it mapped is
// freed (a load frees many), up to 32 MiB and 64 MiB, after which every thread's
// heap keeps what its frames free: on the software driver, whose threads'
// buffers are such blocks, about 120 MB more after a model's load than without
// it. The program's entry point calls it first; nothing where the library has
// no such settings.
void memory_give_back_thresholds();
