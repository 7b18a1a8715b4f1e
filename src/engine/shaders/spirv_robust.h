// Bounds every index of a stage to the variable it indexes, whatever storage
// that variable lives in. The device's robust buffer and image access keep a
// stage's reads and writes of buffers and images inside them, but nothing in
// Vulkan does so for workgroup (shared) arrays, nor for private and function
// arrays: on the software driver a workgroup array indexed past its end writes
// wherever the index points, which ends the process with SIGSEGV at the first
// dispatch. The stages built from a project's text are therefore rewritten by
// SPIRV-Tools' graphics robust access pass before anything builds or runs them:
// every access chain's index into an array, vector or matrix is clamped to the
// last element (a runtime array in a buffer to the length the bound range
// gives). An index past the end reads and writes the last element, a negative
// one the first. Image coordinates (image atomics' texel pointers included,
// which the pass of Debian 12's SPIRV-Tools leaves as they are) stay the
// device's robust image access's.
//
// The pass takes only logical addressing: a module that addresses memory
// through buffer references (GL_EXT_buffer_reference, physical storage buffer
// pointers) has accesses that no pass can bound, and is refused here.
//
// No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True with `clamped` holding the module with every access bounded, checked
// by the SPIR-V validator (for Vulkan 1.3 with the layouts the program's device
// takes: scalar blocks, workgroup sizes by id). False with `failure` set to a
// sentence that says why when the pass refused the module or its result did
// not validate; `clamped` is then left empty.
bool spirv_clamp_access(const std::vector<uint32_t>& words, std::vector<uint32_t>* clamped, std::string* failure);
