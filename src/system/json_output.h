// The text form of the JSON files the program writes (the project files, a
// material export): compact, with every element of an array that is itself an
// object or an array on a line of its own, indented by one space per array it
// lies in. A keyframe, a parameter, a component's pin or a resource entry is
// then one line, so the files stay readable and diff well, while a document
// costs little more than its compact form: an indented dump (2 or 4 spaces per
// level) made the deeply nested project files 2.5 to 6 times their compact size.
//
// Numbers that are not integers are written with the fewest digits that read
// back as the same double, so a document read and written again keeps every
// value it held (the timeline writes back entries it could not resolve as it
// read them). The program's own values are floats: json_float_value turns one
// into the double of its shortest decimal form ("0.1", not the float's exact
// "0.10000000149011612"), which every reader of these files, reading a double
// and narrowing it to float, takes back as the same float. Like nlohmann's dump,
// the writer throws nlohmann::json::type_error for a string that is not UTF-8.
//
// Every number written is finite: JSON has no infinity and no NaN (nlohmann
// writes them as null, which is no number), so the writer puts the nearest
// number its readers take back in their place. The program makes its values
// finite where it stores them (engine/graph/finite_values.h); this is the last
// line of defence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

std::string json_to_file_text(const nlohmann::json& document);
// Appends the text of a value written inside `arrays` arrays (its part of a
// document's text) to `out`. Throws as json_to_file_text does.
void json_append_file_text(std::string& out, const nlohmann::json& value, int arrays);
// The length of json_to_file_text's text for the document, counted by the same
// writer without making the text (a document past a size limit need not be held
// twice to be measured). Throws as json_to_file_text does.
std::size_t json_file_text_size(const nlohmann::json& document);
// The same for a value written inside `arrays` arrays (an element of a list is
// indented by its depth, and so is every structured element below it): the
// length of its part of a document's text.
std::size_t json_file_text_size(const nlohmann::json& value, int arrays);
// The length of a string's text (quoted, escaped as the writer escapes it).
// Throws as json_to_file_text does for a text that is not UTF-8.
std::size_t json_string_text_size(const std::string& text);
// The length of the text of a member named `key` of an object ("key":value),
// for a value whose text is `value_bytes` long.
std::size_t json_member_text_size(const std::string& key, std::size_t value_bytes);
// A member of an object written otherwise than the object holds it, for
// json_object_text_size_with: `bytes` is the length of its new value's text, or
// empty when the member is left out.
struct JsonMemberChange {
  std::string_view key;
  std::optional<std::size_t> bytes;
};
// The length of the text of `object` (an object) written inside `arrays` arrays
// with the changes made (a change of a member it lacks adds the member),
// counted without making the changed object. Every member it keeps is measured.
std::size_t json_object_text_size_with(const nlohmann::json& object, int arrays,
                                       std::span<const JsonMemberChange> changes);
// The length of an array's text written inside `arrays` arrays whose elements
// are all objects or arrays, of the lengths listed, as json_to_file_text writes
// them inside `arrays` + 1 arrays.
std::size_t json_structured_array_text_size(int arrays, std::span<const std::size_t> element_bytes);

// An object, list or text a JsonPiecesWriter has open.
struct JsonPiecesOpen {
  enum class Kind : uint8_t { kObject, kList, kText };
  Kind kind = Kind::kObject;
  bool null_when_empty = false;  // an object with no member is written "null"
  bool waiting = false;          // a list left out until its first element, the member `key`
  std::size_t count = 0;         // members or elements put
  std::string key;
};

// A document of that form written a piece at a time, so that a large one can be
// made over several calls (an editor frame each) without a whole document of it
// in memory. Its objects and lists nest: a value goes in as a member of the
// open object or as the next element of the open list, written whole, or
// opened and then filled a member, an element or (for a text) a piece at a
// time up to its close. Members come in ascending key order, as nlohmann's
// objects keep them, so the text is the one json_to_file_text gives the
// document made whole (the caller keeps that order; the writer does not sort).
// The writer keeps the text, or only counts its length: from the start (a
// measure), or from the piece that would take the text past `text_limit` on (a
// text past a size limit is not written, so it is not made either; its length
// is still counted whole).
class JsonPiecesWriter {
 public:
  // Where a value goes: the member `key` of the open object, or (element()) the
  // next element of the open list.
  struct At {
    At(std::string_view member_key) : key(member_key), member(true) {}  // NOLINT: a key names a member
    At(const std::string& member_key) : key(member_key), member(true) {}  // NOLINT
    At(const char* member_key) : key(member_key), member(true) {}  // NOLINT
    static At element() { return At(); }
    std::string_view key;
    bool member = false;

   private:
    At() = default;
  };

  explicit JsonPiecesWriter(bool keep_text, std::size_t text_limit = SIZE_MAX);

  // Opens the document's object; one with no member is written "null" when
  // `null_when_empty`, else "{}".
  void begin_object(bool null_when_empty);
  // Closes the open object (the document's, or one open_object opened).
  void end_object();
  // A member written whole.
  void member(const std::string& key, const nlohmann::json& value);
  // A member whose value is a list, put by the element calls up to end_list.
  // One that gets no element is left out when `omit_when_empty`, else written "[]".
  void begin_list(const std::string& key, bool omit_when_empty);
  // An element of the open list written whole; returns the length of its text
  // (without the comma before it, nor the line break and the indentation before
  // an element that is an object or an array).
  std::size_t element(const nlohmann::json& element);
  // An element whose text the caller knows to be `bytes` long: `make` is called
  // for its value only when the text is kept and stays within the limit.
  void element_sized(std::size_t bytes, const std::function<nlohmann::json()>& make);
  // Closes the open list.
  void end_list();

  // A value written whole where `at` says; returns the length of its text.
  std::size_t value(At at, const nlohmann::json& value);
  // Opens an object where `at` says, filled by the calls up to end_object;
  // returns the length of the text before it (where its own text begins).
  std::size_t open_object(At at);
  // Opens a list where `at` says, filled up to end_list; returns where its text
  // begins. A member list that gets no element is left out when `omit_when_empty`.
  std::size_t open_list(At at, bool omit_when_empty = false);
  // Opens a text (a JSON string) where `at` says, written by text_piece up to
  // end_text; returns where its text begins.
  std::size_t open_text(At at);
  // A piece of the open text, escaped as a whole text is. A piece ends where a
  // character ends (json_text_piece_end), so that its escaping and its check of
  // the UTF-8 are those of the whole text. Throws as json_to_file_text does for
  // a piece that is not UTF-8.
  void text_piece(std::string_view piece);
  void end_text();

  // What the writer has put, to go back to (rewind) when a part of the document
  // is to be put again from its start.
  struct Mark {
    std::size_t size = 0;
    std::vector<JsonPiecesOpen> open;
    std::size_t lists = 0;
    bool kept = false;
  };
  // A text let go past the limit after the last mark keeps what was put up to
  // that mark (within the limit), so that a rewind to it keeps the text again.
  Mark mark();
  // Takes back what was put after the mark (the last one made, or an earlier).
  void rewind(const Mark& mark);

  // A stretch of the text a maker noted (note_since): [begin, end).
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // Notes the text put from `begin` (a length the writer had) to now, for a
  // reader of the text that sets such stretches aside (what frames write into
  // a value). The notes stay in the text's order; a rewind takes back those
  // that reach past its mark.
  void note_since(std::size_t begin);
  const std::vector<Span>& noted() const { return noted_; }

  // Makes room for a text of about `bytes` (within the limit) at once, so that a
  // large text is not moved as it grows.
  void reserve(std::size_t bytes);

  // The work (JsonPiecesWalk) a maker does between two looks at whether it may
  // go on: values put and items passed, and every 16 bytes of text one more.
  // A few thousand by default; 1 looks after every value (tests).
  void set_work_per_look(std::size_t work) { work_per_look_ = work == 0 ? 1 : work; }
  std::size_t work_per_look() const { return work_per_look_; }
  // The longest piece of a text a maker puts at once: the text of one look's
  // work, within 16 bytes and 64 KiB.
  std::size_t text_piece_bytes() const;

  // The length of the text put so far.
  std::size_t size() const { return size_; }
  // Whether the text is kept (asked for, and within the limit so far).
  bool has_text() const { return keep_text_; }
  // The text put so far, while it is kept.
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }

 private:
  void put(std::string_view piece);
  void put_key(std::string_view key);
  // Puts what comes before a value where `at` says (a member's key, an
  // element's comma and line break): an omitted list that was waiting for its
  // first element is written from here on.
  void open_at(At at, bool structured);
  void open_member(std::string_view key);
  void open_element(bool structured);
  // Puts a value's text written inside `arrays` arrays; returns its length.
  std::size_t put_value(const nlohmann::json& value, std::size_t arrays);
  // Stops keeping the text when it would pass the limit.
  bool room_for(std::size_t bytes);

  bool keep_text_;
  std::size_t text_limit_;
  std::size_t size_ = 0;
  std::string text_;
  std::size_t marked_ = 0;  // the length at the last mark, while the text was kept
  std::string before_mark_;  // the text up to the last mark, once let go past the limit
  std::vector<JsonPiecesOpen> open_;  // the objects, lists and text open, outermost first
  std::vector<Span> noted_;
  std::size_t lists_ = 0;             // the lists among them
  std::size_t work_per_look_ = 4096;
};

// Where a piece of a text may end: the end of the last character that ends
// within `most` bytes from `from` (at least one character), or the text's end.
std::size_t json_text_piece_end(std::string_view text, std::size_t from, std::size_t most);

// The place where a maker that puts a document over several calls
// (engine/graph/project_file_maker.h) stopped inside a part of it, and the look
// at whether a call may go on. A part is walked as levels, each one of its
// objects, lists or texts (or a list the maker walks without a list of the
// document's: the parameters of a tree), every level from a place (a member's
// stage, an element's index, a text's offset): where a call stops, the levels
// open then and their places are kept, and the next call enters the same
// levels again at those places without putting their openings a second time.
// A level is entered with a kind: a level entered again as another kind, or
// left before the walk is back where it stopped, means the part's data changed
// between the calls in a way the kept places cannot follow; the walk is then
// broken, and the maker puts the part again from its start (JsonPiecesWriter's
// mark). Nothing the walk keeps points into the data it walks.
class JsonPiecesWalk {
 public:
  // A call of the maker begins: `more` as the maker got it; the work is counted
  // from `out`'s length. Both are used until the call ends.
  void begin_call(const JsonPiecesWriter& out, const std::function<bool()>& more);
  // Forgets where an earlier call stopped, and a broken walk: the next level
  // entered is entered anew (a part put from its start).
  void restart();
  // Enters the next level: true, with the place it stopped at, for a level an
  // earlier call left open (its opening is put); false, with place 0, for a
  // level entered anew (the caller puts its opening).
  bool enter(uint32_t kind, std::size_t* place);
  // Whether the walk may go on with the current level's item at `place` (the
  // items before it are put): false when the call stops here (its levels stay
  // open for the next call; the caller returns false, and so does every level
  // above it) or the walk is broken. Looks at `more` after a few thousand
  // values (JsonPiecesWriter::work_per_look), never before the call did some.
  bool go_on(std::size_t place);
  // Counts items passed over without text (entries a file does not hold).
  void pass(std::size_t items = 1) { work_ += items; }
  // Leaves the current level, its closing put.
  void leave();
  // Whether the walk is still entering the levels an earlier call left open:
  // the item at the current level's place was begun then, and the caller goes
  // into it whatever it would decide anew.
  bool resuming() const { return resuming_; }
  // The current level (0 for the first).
  std::size_t depth() const { return levels_.empty() ? 0 : levels_.size() - 1; }
  // For a level walked by name: the name of the item at its place, kept where
  // the call stopped (called on the way out), and given back on its re-entry.
  void name_stop(std::size_t depth, std::string_view name);
  const std::string& resumed_name() const;
  // Marks the walk broken: a place it kept no longer names what it named.
  void break_off() { broken_ = true; }
  bool broken() const { return broken_; }
  // Whether the call stopped (the next one goes on where it did).
  bool stopped() const { return stopped_; }

 private:
  struct Level {
    uint32_t kind = 0;
    std::size_t place = 0;
    std::string name;
  };
  std::vector<Level> levels_;  // open in this call
  std::vector<Level> resume_;  // to enter again in this call
  std::vector<Level> stop_;    // where this call stopped
  bool resuming_ = false;
  bool stopped_ = false;
  bool broken_ = false;
  const JsonPiecesWriter* out_ = nullptr;
  const std::function<bool()>* more_ = nullptr;
  std::size_t look_size_ = 0;  // the writer's length at the last look
  std::size_t work_ = 0;       // items since the last look
};

// A member of an object that json_put_pieces writes otherwise than the object
// holds it (or adds): `put` writes it, key and value, at the object's level of
// the walk, returning false where the call stopped inside it; a change without
// `put` leaves the member out.
struct JsonPiecesChange {
  std::string_view key;
  std::function<bool(JsonPiecesWalk&, JsonPiecesWriter&)> put;
};

// Puts `value` where `at` says, over as many calls of a maker as it takes (its
// objects, lists and long texts as levels of the walk; a small object or list
// of numbers and short texts is written whole), with the same text as
// JsonPiecesWriter::value gives it. `changes`, in ascending key order, apply to
// `value` itself (an object). `start`, when given, receives where the value's
// text begins when it is opened. False when the call stopped (or the walk
// broke) inside it; the caller returns false too, and calls again with the
// same value to go on.
bool json_put_pieces(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at,
                     const nlohmann::json& value, std::span<const JsonPiecesChange> changes = {},
                     std::size_t* start = nullptr);
// The same for a text: written whole when it is short, else a piece a call.
bool json_put_text_pieces(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at,
                          std::string_view text, std::size_t* start = nullptr);

// The finite float a project file holds for `value`: the value when it is
// finite, the largest finite float of its sign for an infinity (what a reader
// narrowing a larger number to float loads too), and `fallback` for NaN (0 when
// the fallback is not finite either).
float json_finite_float(float value, float fallback = 0.0f);

// The double to put into a document for a float: the one nearest to the float's
// shortest decimal form when that narrows back to the float (then written by
// json_to_file_text in at most 15 characters), else the float's own value. A
// float that is not finite is first made so (json_finite_float with fallback 0).
double json_float_value(float value);
// The length of the text json_to_file_text gives json_float_value(value): its
// shortest digits (of the finite float it is made first), at least the 3
// characters of "0.0" and at most the 15 of "-1.17549435e-38".
std::size_t json_float_text_size(float value);
inline constexpr std::size_t kJsonFloatTextMinBytes = 3;
inline constexpr std::size_t kJsonFloatTextMaxBytes = 15;

// The text json_to_file_text gives a number that is not an integer: the fewest
// digits that read back as the same double, a whole number with ".0" (or in the
// exponent form when that is shorter) so that it stays a floating-point number
// when read. An infinity is written as the largest finite float of its sign and
// NaN as 0, never as null: every reader of these files takes its numbers as floats.
std::string json_number_text(double value);
