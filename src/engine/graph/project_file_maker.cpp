#include "engine/graph/project_file_maker.h"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/graph/project_file_guard.h"
#include "system/data.h"
#include "system/hash_map.h"
#include "system/json_input.h"
#include "system/process_state.h"

namespace {

// The lengths the editor's measure found, by full path.
struct ProjectFileNotedSizes {
  HashMap<std::string, std::size_t> sizes;
};

// The old file at the full path as a reader of project files reads it (a path
// outside the asset folder as it is), or nothing.
std::optional<FileData> old_file(const std::string& full_path) {
  const std::optional<std::string> relative = dataRelativeToBase(full_path);
  return relative ? dataLoadProjectFile(*relative, nullptr, DataReadMode::kQuiet) : dataLoadFileRaw(full_path);
}

}  // namespace

std::size_t project_file_made_size(ProjectFileMaker& maker) {
  JsonPiecesWriter out(false);
  while (!maker.make(out, project_file_maker_always)) {
  }
  return out.size();
}

void ProjectFilePieces::begin_call(JsonPiecesWriter& out, const std::function<bool()>& more) {
  out_ = &out;
  more_ = &more;
  first_ = true;
  walk_.begin_call(out, more);
}

bool ProjectFilePieces::begin(uint64_t id) {
  if (open_) {
    if (id != id_) {
      // What was under way left its place: taken back, and the part now there begun.
      out_->rewind(mark_);
      walk_.restart();
      id_ = id;
    }
    first_ = false;
    return true;
  }
  if (!first_ && !(*more_)()) return false;
  first_ = false;
  mark_ = out_->mark();
  walk_.restart();
  id_ = id;
  open_ = true;
  return true;
}

void ProjectFilePieces::drop() {
  if (!open_) return;
  out_->rewind(mark_);
  walk_.restart();
  open_ = false;
}

ProjectFilePieces::After ProjectFilePieces::after(bool done) {
  if (walk_.broken()) {
    out_->rewind(mark_);
    walk_.restart();
    return After::kAgain;
  }
  if (!done) return After::kStop;
  open_ = false;
  bytes_ = out_->size() - start_;
  return After::kPut;
}

void project_file_note_size(const std::string& full_path, std::size_t bytes) {
  process_state<ProjectFileNotedSizes>().sizes[full_path] = bytes;
}

std::size_t project_file_noted_size(const std::string& full_path) {
  const ProjectFileNotedSizes* noted = process_state_find<ProjectFileNotedSizes>();
  if (!noted) return 0;
  const auto it = noted->sizes.find(full_path);
  return it == noted->sizes.end() ? 0 : it->second;
}

bool project_file_same_json(std::string_view old_text, std::string_view made_text) {
  nlohmann::json old_document;
  std::string unread;
  if (!json_parse_limited(old_text, &old_document, &unread)) return false;
  // The program's own text: it parses.
  return old_document == nlohmann::json::parse(made_text);
}

namespace {

bool text_digit(char c) { return c >= '0' && c <= '9'; }

// The number written at `at` of the text as JSON writes one (a minus, digits,
// a fraction, an exponent), or an empty view when none begins there.
std::string_view text_number_at(std::string_view text, std::size_t at) {
  const auto digits = [text](std::size_t from) {
    while (from < text.size() && text_digit(text[from])) ++from;
    return from;
  };
  const std::size_t first = at < text.size() && text[at] == '-' ? at + 1 : at;
  std::size_t end = digits(first);
  if (end == first) return {};
  if (end + 1 < text.size() && text[end] == '.' && text_digit(text[end + 1])) end = digits(end + 1);
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    std::size_t exponent = end + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (const std::size_t past = digits(exponent); past > exponent) end = past;
  }
  return text.substr(at, end - at);
}

// The value of a number of whole digits, or none.
std::optional<uint64_t> text_whole_number(std::string_view number) {
  if (number.empty() || number.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char c : number) {
    if (!text_digit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool project_file_same_but_play(std::string_view old_text, std::string_view made_text,
                                const std::optional<ProjectFileMaker::TextSpan>& play, const ProjectFileRun& run) {
  if (old_text == made_text) return true;
  const bool fresh = run.fresh_first < run.fresh_end;
  const bool frame_written = run.frame_written && !run.frame_written->empty();
  if (!play && !fresh && !frame_written && run.written_spans.empty()) return false;
  // One pass over both: every character the same, but the numbers the made
  // text holds at its play position, as fresh ids (each standing for one
  // number of the old text, and that number for no other id), in the value
  // of a parameter the frames write (from its "uuid" to the end of its
  // "value" object) and in a stretch its writer noted.
  constexpr std::string_view kUuidKey = "\"uuid\":";
  constexpr std::string_view kValueAfterUuid = ",\"value\":{";
  HashMap<uint64_t, std::string_view> old_of_fresh;
  HashMap<std::string_view, uint64_t> fresh_of_old;
  bool in_written_value = false;
  std::size_t next_span = 0;  // the first noted stretch that does not end before j
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < old_text.size() && j < made_text.size()) {
    const std::string_view made = text_number_at(made_text, j);
    if (made.empty()) {
      if (old_text[i] != made_text[j]) return false;
      if (made_text[j] == '}') in_written_value = false;
      ++i;
      ++j;
      continue;
    }
    const std::string_view old = text_number_at(old_text, i);
    if (old.empty()) return false;
    const std::optional<uint64_t> whole = text_whole_number(made);
    while (next_span < run.written_spans.size() && run.written_spans[next_span].end <= j) ++next_span;
    const bool in_span = next_span < run.written_spans.size() && run.written_spans[next_span].begin <= j;
    if (in_written_value || in_span || (play && j == play->begin)) {
      // Any number.
    } else if (fresh && whole && *whole >= run.fresh_first && *whole < run.fresh_end) {
      if (!text_whole_number(old)) return false;
      const auto [to_old, added_old] = old_of_fresh.try_emplace(*whole, old);
      const auto [to_fresh, added_fresh] = fresh_of_old.try_emplace(old, *whole);
      if (to_old->second != old || to_fresh->second != *whole) return false;
    } else if (old != made) {
      return false;
    }
    if (frame_written && whole && j >= kUuidKey.size() &&
        made_text.substr(j - kUuidKey.size(), kUuidKey.size()) == kUuidKey &&
        made_text.substr(j + made.size(), kValueAfterUuid.size()) == kValueAfterUuid &&
        run.frame_written->contains(*whole)) {
      in_written_value = true;
    }
    i += old.size();
    j += made.size();
  }
  return i == old_text.size() && j == made_text.size();
}

bool project_file_write_made(const std::string& full_path, std::unique_ptr<ProjectFileMaker> maker, bool unless_same) {
  JsonPiecesWriter out(true, kProjectFileMaxBytes);
  while (!maker->make(out, project_file_maker_always)) {
  }
  return project_file_write_out(full_path, out, unless_same);
}

bool project_file_write_out(const std::string& full_path, const JsonPiecesWriter& out, bool unless_same,
                            std::size_t same_json_max) {
  if (!out.has_text()) {
    // Past the limit: refused by its length, as a measured document is, without
    // making what it would be.
    return project_file_write_json(full_path, out.size(), [] { return nlohmann::json(); });
  }
  if (unless_same) {
    if (const std::optional<FileData> old = old_file(full_path)) {
      if (old->view() == out.text() ||
          (old->size() <= same_json_max && project_file_same_json(old->view(), out.text()))) {
        return true;
      }
    }
  }
  return project_file_write(full_path, out.text());
}
