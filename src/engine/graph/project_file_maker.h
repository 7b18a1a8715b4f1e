// Project files made a piece at a time.
//
// The savers of the project files that grow with the project (the graph, the
// timeline, the resources and the shared gradients) make their text through a
// ProjectFileMaker: an object that puts the file's document into a
// JsonPiecesWriter (system/json_output.h) a piece at a time, and can stop
// after any piece and go on at the next call: a node or an entry is a part, and
// a large part (a parameter of many keys, a long list or text, a component
// kept as read) is put in pieces too, so a call's work is bounded by what it
// is given, not by the size of one component. An exit save runs it whole
// (project_file_write_made); the editor's measure of what the saves will write
// and a timed backup run it over several frames, a slice each, so that no frame
// makes a whole large file (the files a save writes are listed in
// project_files.h). Between two calls the project may change: a maker
// walks its lists by place or by name, never by a pointer it kept, and finds a
// part under way again by its place and identity at each call (one gone is
// taken back, ProjectFilePieces), so a change costs it no more than a part of
// the file written as it was before or after.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "system/hash_map.h"
#include "system/json_output.h"

class EngineComponent;

// A part of a file a maker put (a component, a resource entry, a gradient, a
// timeline entry), with the length of its text; told when the part ends (a
// part put over several calls, when its last piece is put).
struct ProjectFilePart {
  std::size_t bytes = 0;
  // Data kept as read from the file (a component whose type this build lacks,
  // a timeline entry of a component the project lacks): written back as read.
  bool kept = false;
  // The component the part writes, if it writes one.
  EngineComponent* component = nullptr;
  // The entry's name otherwise (a resource, a gradient); valid during the call.
  std::string_view name;
};

class ProjectFileMaker {
 public:
  virtual ~ProjectFileMaker() = default;
  // Puts the next pieces of the file's document into `out`: at least one (or a
  // stretch of the entries it passes over), then more while `more()` says so
  // (asked before each part, and every few thousand values inside one).
  // True once the whole document is put (the writer is then done with), false
  // when the next call goes on from here.
  virtual bool make(JsonPiecesWriter& out, const std::function<bool()>& more) = 0;

  // Told of every part as it is put (the measure's look for what is largest).
  std::function<void(const ProjectFilePart&)> on_part;

  // Where the kept text holds what playing the timeline moves without an edit
  // (its play position): [begin, end) of the text, set by a maker that puts
  // one once it is put. A backup whose file differs from the one before only
  // there is not written again.
  struct TextSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::optional<TextSpan> play_position;

 protected:
  void tell(const ProjectFilePart& part) const {
    if (on_part) on_part(part);
  }
};

// Whether a call of `make` may put one more part.
inline bool project_file_maker_always() { return true; }

// The part a maker puts over several calls (system/json_output.h's walk inside
// it), told by an id the maker gives it (a component's id, a place): a part
// whose id is no longer the one at its place, or whose data changed between two
// calls beyond what the walk can follow, is taken back (the writer rewound to
// where the part began) and put again from its start, so nothing of what it was
// is read again after a call.
class ProjectFilePieces {
 public:
  enum class After {
    kPut,    // the part is put whole (bytes() is its text's length)
    kStop,   // the call stops inside it: the next one goes on there
    kAgain,  // taken back: the caller puts it again from its start now
  };
  // Called first in every call of `make`, with its writer and `more`.
  void begin_call(JsonPiecesWriter& out, const std::function<bool()>& more);
  // Before the part told by `id`: true when it may be put now (the part under
  // way, or a new one when it is the call's first or `more` allows one more).
  // The part under way told by another id is taken back first.
  bool begin(uint64_t id);
  // The part under way (if any) is gone: what was put of it is taken back.
  void drop();
  // After the part's walk, with what it returned.
  After after(bool done);
  bool open() const { return open_; }
  JsonPiecesWalk& walk() { return walk_; }
  // Where the part's text begins, for the walk to set when it opens the part.
  std::size_t* start() { return &start_; }
  std::size_t bytes() const { return bytes_; }

 private:
  JsonPiecesWriter* out_ = nullptr;
  const std::function<bool()>* more_ = nullptr;
  bool first_ = true;
  bool open_ = false;
  uint64_t id_ = 0;
  JsonPiecesWriter::Mark mark_;
  std::size_t start_ = 0;
  std::size_t bytes_ = 0;
  JsonPiecesWalk walk_;
};

// Runs the maker whole and returns the writer's length (a measure).
std::size_t project_file_made_size(ProjectFileMaker& maker);

// Saves the file the maker makes at the full path, as project_file_write saves
// a text (atomically; a failed write is said and recorded, the old file stays).
// The text is made up to kProjectFileMaxBytes: a document past it is refused by
// its length alone, as project_file_write_json refuses one, and no more of its
// text is made. With `unless_same`, a file whose bytes, or whose JSON, already
// equal what would be written is left alone (true). A maker that throws throws
// out of this call (the exit save catches it: project_files.h).
bool project_file_write_made(const std::string& full_path, std::unique_ptr<ProjectFileMaker> maker,
                             bool unless_same = false);

// Writes what a maker made into `out` as project_file_write_made does: refused
// by its length past the limit, left alone with `unless_same` when the old file
// reads the same (its JSON compared only up to `same_json_max` bytes).
bool project_file_write_out(const std::string& full_path, const JsonPiecesWriter& out, bool unless_same,
                            std::size_t same_json_max = SIZE_MAX);

// The length the editor's last measure found for the file at the full path (0
// when it has not measured it): a maker's writer reserves that much before it
// makes a file's text over several frames.
void project_file_note_size(const std::string& full_path, std::size_t bytes);
std::size_t project_file_noted_size(const std::string& full_path);

// Whether the JSON of an old file's text equals that of a text the program
// made (each parsed as its reader would); false when the old one does not parse.
bool project_file_same_json(std::string_view old_text, std::string_view made_text);

// What another run that read the same files writes otherwise with nothing
// edited: the unique ids it gave to parts the files had none for ([fresh_first,
// fresh_end) of the unique-id counter, engine/graph/identity.h: each run gives
// others), and the values of the parameters that frames write: by the
// parameters' unique ids (a keyed parameter takes its track's value at the
// frame the save comes at), and, for those the text knows by no id (a camera
// controller's placement, which follows its camera), by the stretches of the
// made text its writer noted (JsonPiecesWriter::noted, in the text's order).
struct ProjectFileRun {
  uint64_t fresh_first = 0;
  uint64_t fresh_end = 0;
  const HashSet<uint64_t>* frame_written = nullptr;
  std::span<const JsonPiecesWriter::Span> written_spans;
};

// Whether an old file's text reads as a text a maker made, but perhaps for
// what playing the timeline moves without an edit: the play position the made
// text holds at `play` (ProjectFileMaker::play_position), the value of each
// parameter of `run.frame_written` (from its "uuid" member to the end of its
// "value" object), the numbers inside `run.written_spans` and the ids of
// `run`'s fresh range. The old text may hold other numbers there (a fresh id
// standing for one number of the old text throughout, and each such number for
// one id); it is byte for byte the made text otherwise. One pass over both
// texts.
bool project_file_same_but_play(std::string_view old_text, std::string_view made_text,
                                const std::optional<ProjectFileMaker::TextSpan>& play, const ProjectFileRun& run = {});
