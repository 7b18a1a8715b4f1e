// The icon font's glyphs the editor puts in labels, as UTF-8 (the icon font is
// merged into the default font, editor_fonts.h).
#pragma once

inline constexpr const char* kIconMinusCircle = "\xef\x81\x96";  // U+F056
inline constexpr const char* kIconThumbtack = "\xef\x82\x8d";    // U+F08D
inline constexpr const char* kIconUndo = "\xef\x83\xa2";         // U+F0E2
inline constexpr const char* kIconCircle = "\xef\x84\x91";       // U+F111
inline constexpr const char* kIconSliders = "\xef\x87\x9e";      // U+F1DE
inline constexpr const char* kIconTrash = "\xef\x87\xb8";        // U+F1F8
inline constexpr const char* kIconClone = "\xef\x89\x8d";        // U+F24D
