// The editor's fonts on the UI library's font atlas:
// - the default font: the library's built-in font, with the icon font
//   "fonts/ui/fa-solid-900.ttf" merged into it at 13 pixels (pixel-snapped) for
//   U+E005 .. U+F8FF, so icon glyphs can sit in any label;
// - the node font: "fonts/ui/ProggyTiny.ttf" at 10 pixels, used by the node-graph
//   canvas.
// Paths are relative to the asset base path. Each file is read and checked (a
// TrueType or OpenType font the rasteriser accepts) before the atlas sees it; a
// missing or unusable file is logged and skipped: icons then show as the
// fallback glyph and the node font is the default font. The atlas is built at
// the end; should that fail, it is rebuilt with the built-in font alone.
//
// Main thread only; needs a current UI context.
#pragma once

#include <string>

struct ImFont;

inline constexpr const char* kIconFontPath = "fonts/ui/fa-solid-900.ttf";
inline constexpr const char* kNodeFontPath = "fonts/ui/ProggyTiny.ttf";

struct EditorFonts {
  ImFont* default_font = nullptr;
  ImFont* node_font = nullptr;
  bool icons = false;      // the icon font was merged
  bool node_file = false;  // the node font came from its file
};

// Adds the fonts to the current context's atlas (cleared first) and builds it.
EditorFonts editor_fonts_load();
// The fonts of the last load.
const EditorFonts& editor_fonts();

// True when the bytes hold a font the rasteriser can open.
bool editor_font_data_usable(const unsigned char* data, size_t size);
