// Non-indexed indirect draws on a graphics render context (grd_compute.h has the
// indexed form).
#pragma once

#include <cstdint>

struct RenderContext;
struct BufferBinding;

// One non-indexed indirect draw (a VkDrawIndirectCommand) from the argument binding at
// (binding offset + extra offset), with the same checks and afterwards as the indexed
// indirect draw. Refused (logged once) when the argument buffer cannot be read as
// indirect arguments there.
void render_context_draw_indirect(RenderContext* ctx, int32_t topology, const BufferBinding* arguments,
                                  uint32_t extra_offset);
