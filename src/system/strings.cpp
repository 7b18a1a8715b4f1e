#include "system/strings.h"

#include "system/log.h"

namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The sequence that starts at `at` (not past the end): its length when it is a
// well-formed UTF-8 sequence, else 0 with `*bad` the length of its maximal
// subpart (1 to 3 bytes), which one U+FFFD replaces. The ranges of the second
// byte after E0, ED, F0 and F4 are those of the Standard's table of well-formed
// sequences: they refuse overlong forms, surrogates and code points past U+10FFFF
// at the second byte.
std::size_t sequence_at(std::string_view text, std::size_t at, std::size_t* bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *bad = 1;  // a continuation byte, C0, C1 or F5 to FF: no sequence starts with it
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const bool in_range =
        at + k < text.size() && byte(at + k) >= (k == 1 ? low : 0x80) && byte(at + k) <= (k == 1 ? high : 0xBF);
    if (!in_range) {
      *bad = k;
      return 0;
    }
  }
  return length;
}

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

std::size_t utf8_valid_prefix(std::string_view text) {
  std::size_t at = 0;
  std::size_t bad = 0;
  while (at < text.size()) {
    // ASCII runs, the bulk of most texts, a byte a step without the table.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = sequence_at(text, at, &bad);
    if (length == 0) return at;
    at += length;
  }
  return at;
}

std::size_t utf8_valid_or_replaced(std::string_view text, std::string* out) {
  std::size_t at = utf8_valid_prefix(text);
  if (at == text.size()) return 0;
  std::string made;
  made.reserve(text.size() + kUtf8Replacement.size());
  made.append(text.substr(0, at));
  std::size_t replaced = 0;
  std::size_t bad = 0;
  while (at < text.size()) {
    const std::size_t length = sequence_at(text, at, &bad);
    if (length > 0) {
      made.append(text.substr(at, length));
      at += length;
    } else {
      made.append(kUtf8Replacement);
      ++replaced;
      at += bad;
    }
  }
  *out = std::move(made);
  return replaced;
}

std::size_t utf8_valid_or_replaced(std::string& text) {
  std::string made;
  const std::size_t replaced = utf8_valid_or_replaced(std::string_view(text), &made);
  if (replaced > 0) text = std::move(made);
  return replaced;
}

bool utf8_append(std::string& out, uint32_t code_point) {
  const auto put = [&out](uint32_t bits) { out += static_cast<char>(bits); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point >= 0xD800 && code_point <= 0xDFFF) {
    out.append(kUtf8Replacement);
    return false;
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point <= 0x10FFFF) {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    out.append(kUtf8Replacement);
    return false;
  }
  return true;
}

void utf8_replacements_said(std::string_view what, std::size_t count) {
  if (count == 0) return;
  LOG_WARN("<%s>: %s invalid UTF-8 %s read as U+FFFD", text_shown(what).c_str(), count_grouped(count).c_str(),
           count == 1 ? "sequence" : "sequences");
}
