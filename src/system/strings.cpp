#include "system/strings.h"

namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::string_view> string_split(std::string_view text, char delimiter) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      pieces.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return pieces;
}

std::size_t text_characters(std::string_view text) {
  std::size_t continuations = 0;
  for (const char c : text) continuations += continuation_byte(c) ? 1 : 0;
  return text.size() - continuations;
}

std::size_t text_cut_point(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t at = max_bytes;
  // Back to the lead byte of the sequence the limit falls in (at most three
  // steps in valid UTF-8; a run of stray continuation bytes is cut anywhere).
  for (int step = 0; step < 4 && at > 0 && continuation_byte(text[at]); ++step) --at;
  if (continuation_byte(text[at])) at = max_bytes;
  return at;
}

std::string text_cut_note(std::string_view whole) {
  return "... (" + count_grouped(text_characters(whole)) + " characters)";
}

std::string text_shown(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string shown(text.substr(0, text_cut_point(text, max_bytes)));
  shown += text_cut_note(text);
  return shown;
}

std::string count_grouped(std::size_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}
