/*
 * Gives each frame slot one staging buffer that serves twice per visit: the bytes copied on the
 * slot's previous visit are read out, then a new copy is recorded over them. The buffers must be
 * created before the first cycle, and the word and face helpers decode the bytes a cycle has
 * filled.
 */
#include "fx/scene/geometry_readback.h"

#include <algorithm>
#include <cstring>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"

void geometry_readback_create(GeometryRecordReadback* readback) {
  for (GpuBuffer*& buffer : readback->buffers) {
    if (!buffer) buffer = gpu_buffer_create_staging("GeometryInformationReadbackBuffer", kGeometryRecordSize);
  }
  readback->written.fill(0);
}

void geometry_readback_release(GeometryRecordReadback* readback) {
  for (GpuBuffer*& buffer : readback->buffers) {
    if (buffer) gpu_buffer_release(buffer);
    buffer = nullptr;
  }
  readback->written.fill(0);
}

bool geometry_readback_cycle(GeometryRecordReadback* readback, GpuBuffer* info, GeometryRecordBytes* out) {
  // This slot's fence was waited for when the frame entered it, so its copy is done.
  const uint32_t slot = GFXAPI::GetDeviceContext().command_ring.current % kFrameSlotCount;
  GpuBuffer* buffer = readback->buffers[slot];
  if (!buffer || buffer->id == 0 || !info) return false;
  bool filled = false;
  // Until a copy has been recorded for the slot, the buffer holds nothing worth reporting.
  if (readback->written[slot]) {
    const GpuBufferRecord* record = gpu_buffer_record(buffer->id);
    if (record && record->mapped) {
      std::memcpy(out->data(), record->mapped, out->size());
      filled = true;
    }
  }
  RenderContext copy;
  if (render_context_begin(&copy)) {
    GpuRecording rec = render_context_recording(&copy);
    buffer_copy_region(rec, info, kGeometryRecordSize, buffer);
    render_context_end(&copy);
    readback->written[slot] = 1;
  }
  return filled;
}

uint32_t geometry_record_word(const GeometryRecordBytes& bytes, uint32_t i) {
  uint32_t word = 0;
  // The whole word must fit: in 432 bytes the last index is 107, and 108 gives 0.
  if ((i + 1) * 4 <= bytes.size()) std::memcpy(&word, bytes.data() + 4 * i, 4);
  return word;
}

uint64_t geometry_record_faces(const GeometryRecordBytes& bytes) {
  // Clamped so that a bad count cannot run past the triangle table.
  const uint32_t counted = std::min(geometry_record_word(bytes, 1), kGeometryMaxSurfaces);
  uint64_t faces = 0;
  for (uint32_t i = 0; i < counted; ++i) {
    faces += geometry_record_word(bytes, kGeometryRecordTrianglesOffset / 4 + i);
  }
  return faces;
}
