// Late statistics of a geometry: its 432-byte GPU record copied, once per frame, into
// a host-visible buffer of the current frame slot, and read from that buffer when the
// slot comes round again, after its fence; the numbers are kFrameSlotCount frames
// old and never read while the GPU may write them.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "engine/api/grd_context.h"
#include "engine/scene/geometry.h"

struct GpuBuffer;

struct GeometryRecordReadback {
  std::array<GpuBuffer*, kFrameSlotCount> buffers{};  // "GeometryInformationReadbackBuffer"
  std::array<uint8_t, kFrameSlotCount> written{};
};

void geometry_readback_create(GeometryRecordReadback* readback);
void geometry_readback_release(GeometryRecordReadback* readback);
// Fills `out` from the current slot's copy when that copy was written, then records a
// new copy of the info buffer into it. Returns whether `out` was filled.
bool geometry_readback_cycle(GeometryRecordReadback* readback, GpuBuffer* info, GeometryRecordBytes* out);
// The 32-bit word i of a record.
uint32_t geometry_record_word(const GeometryRecordBytes& bytes, uint32_t i);
// The triangles of surfaces 0 .. min(surface count, 64) - 1.
uint64_t geometry_record_faces(const GeometryRecordBytes& bytes);
