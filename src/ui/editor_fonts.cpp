#include "ui/editor_fonts.h"

#include <imgui.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"

// The rasteriser's own checks, compiled privately here so a font is tried before
// the atlas builder meets it (the builder stops the process on a bad font).
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <imstb_truetype.h>
#pragma GCC diagnostic pop

namespace {

// The fonts of the last load (none at start; they belong to the UI context
// that loaded them).
struct LoadedFonts {
  EditorFonts fonts;
};

// The icon font's private-use range.
const ImWchar kIconRange[] = {0xE005, 0xF8FF, 0};

// The font file's bytes in memory the atlas owns, or null (logged).
void* read_font(const char* relative, int* size) {
  const std::string path = dataGetFullPath(relative);
  std::optional<FileData> file = dataLoadFileRaw(path);
  if (!file) {
    LOG_WARN("Editor font missing: %s (the built-in font is used instead)", path.c_str());
    return nullptr;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(file->view().data());
  if (file->size() > static_cast<size_t>(INT32_MAX) || !editor_font_data_usable(bytes, file->size())) {
    LOG_ERROR("Editor font %s is not a usable font file (the built-in font is used instead)", path.c_str());
    return nullptr;
  }
  void* copy = IM_ALLOC(file->size());
  std::memcpy(copy, bytes, file->size());
  *size = static_cast<int>(file->size());
  return copy;
}

}  // namespace

bool editor_font_data_usable(const unsigned char* data, size_t size) {
  if (!data || size < 12) {
    return false;
  }
  // stbtt_GetFontOffsetForIndex tests the tags of a font or collection header.
  const int offset = stbtt_GetFontOffsetForIndex(data, 0);
  if (offset < 0 || static_cast<size_t>(offset) + 12 > size) {
    return false;
  }
  // The table directory must lie inside the file before the tables are read.
  const size_t tables = static_cast<size_t>(data[offset + 4]) << 8 | data[offset + 5];
  if (static_cast<size_t>(offset) + 12 + tables * 16 > size) {
    return false;
  }
  for (size_t t = 0; t < tables; ++t) {
    const unsigned char* record = data + offset + 12 + t * 16;
    const uint64_t table_offset =
        static_cast<uint64_t>(record[8]) << 24 | record[9] << 16 | record[10] << 8 | record[11];
    const uint64_t table_length =
        static_cast<uint64_t>(record[12]) << 24 | record[13] << 16 | record[14] << 8 | record[15];
    if (table_offset + table_length > size) {
      return false;
    }
  }
  stbtt_fontinfo info;
  return stbtt_InitFont(&info, data, offset) != 0;
}

EditorFonts editor_fonts_load() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  EditorFonts fonts;
  fonts.default_font = atlas->AddFontDefault();
  int size = 0;
  if (void* icons = read_font(kIconFontPath, &size)) {
    ImFontConfig config;
    config.MergeMode = true;
    config.PixelSnapH = true;
    fonts.icons = atlas->AddFontFromMemoryTTF(icons, size, 13.0f, &config, kIconRange) != nullptr;
  }
  if (void* node = read_font(kNodeFontPath, &size)) {
    fonts.node_font = atlas->AddFontFromMemoryTTF(node, size, 10.0f);
    fonts.node_file = fonts.node_font != nullptr;
  }
  if (!atlas->Build()) {
    LOG_ERROR("Editor fonts: the font atlas could not be built; the built-in font is used alone");
    atlas->Clear();
    fonts = EditorFonts{};
    fonts.default_font = atlas->AddFontDefault();
    atlas->Build();
  }
  if (!fonts.node_font) {
    fonts.node_font = fonts.default_font;
  }
  process_state<LoadedFonts>().fonts = fonts;
  return fonts;
}

const EditorFonts& editor_fonts() { return process_state<LoadedFonts>().fonts; }
