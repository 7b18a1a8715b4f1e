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

// The steps of a load that free memory as they go (each mesh read, its levels of
// detail made, each level on the device) say about how many bytes each freed;
// the pages go back (memory_give_back) once what they said since the last
// give-back reaches kMemoryGiveBackStep. So a step that freed tens of
// megabytes gives them back at its end, before the next step asks for as much
// again, while a model of thousands of small meshes gives back every few
// hundred meshes, not after each step of each: a give-back walks the whole heap
// (milliseconds once a model is loaded), and the pages it returned between two
// small meshes were only faulted in again by the next. What is not given back
// by then is reused by the load's next steps, and the load's end gives back
// the rest. Any thread.
inline constexpr uint64_t kMemoryGiveBackStep = 32u << 20;
void memory_give_back_freed(uint64_t bytes);

// How many give-backs the process has made (diagnostics, tests).
uint64_t memory_give_back_count();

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
