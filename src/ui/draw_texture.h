// Putting a GPU texture into a UI draw list, for the editor windows that show
// textures (G-buffer previews, thumbnails, resource previews).
//
// One textured quad over min .. max with an opaque white vertex colour, shown
// through nearest sampling clamped to the edge and an image view of mip 0 over
// all layers. Both V coordinates are replaced by one minus themselves, so the
// caller's (0, 1) - (1, 0) shows the texture with its first row at the top. The
// draw list's texture is switched only when it differs, and switched back after
// the quad. Single-channel textures show grey (the view repeats red).
//
// Nothing is drawn for a null texture, one without a GPU image, or one of an
// unsigned-integer format (no float view can sample it).
//
// Main thread only.
#pragma once

#include <imgui.h>

struct Texture;

// Alpha forced to one.
void DrawTextureImage(ImDrawList* draw_list, Texture* texture, ImVec2 min, ImVec2 max, ImVec2 uv_min, ImVec2 uv_max);
// The texture's own alpha.
void DrawTextureImageAlpha(ImDrawList* draw_list, Texture* texture, ImVec2 min, ImVec2 max, ImVec2 uv_min,
                           ImVec2 uv_max);
