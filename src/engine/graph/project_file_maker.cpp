#include "engine/graph/project_file_maker.h"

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
