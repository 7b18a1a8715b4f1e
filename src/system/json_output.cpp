#include "system/json_output.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

using nlohmann::json;

namespace {

// Where the writer puts its text: the text itself, or only its length, so that
// the size of a document's written form is had from the same code that writes it.
struct TextSink {
  std::string& out;
  void put(char c) { out += c; }
  void put(std::string_view text) { out.append(text); }
  void put(std::size_t count, char c) { out.append(count, c); }
};

// Appends to the text while it stays within `limit` and only counts past it, so
// that a value whose text passes the limit never costs more memory than that.
struct CappedTextSink {
  std::string& out;
  std::size_t limit;
  std::size_t length = 0;
  bool over = false;
  void put(char c) {
    ++length;
    if (over) return;
    if (out.size() + 1 > limit) {
      over = true;
    } else {
      out += c;
    }
  }
  void put(std::string_view text) {
    length += text.size();
    if (over) return;
    if (out.size() + text.size() > limit) {
      over = true;
    } else {
      out.append(text);
    }
  }
  void put(std::size_t count, char c) {
    length += count;
    if (over) return;
    if (out.size() + count > limit) {
      over = true;
    } else {
      out.append(count, c);
    }
  }
};

struct LengthSink {
  std::size_t length = 0;
  void put(char) { ++length; }
  void put(std::string_view text) { length += text.size(); }
  void put(std::size_t count, char) { length += count; }
};

// A string as JSON text. Plain printable ASCII, by far the most common (member
// names, node names), is written as it is; anything else goes through nlohmann's
// escaping, which also checks the UTF-8.
template <class Sink>
void write_json_string(std::string_view text, Sink& out) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
      out.put(json(std::string(text)).dump());
      return;
    }
  }
  out.put('"');
  out.put(text);
  out.put('"');
}

// A piece of a string's text, without the quotes: the same escaping, so that
// pieces that end where characters end give the whole string's text.
template <class Sink>
void write_json_string_body(std::string_view text, Sink& out) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
      const std::string quoted = json(std::string(text)).dump();
      out.put(std::string_view(quoted).substr(1, quoted.size() - 2));
      return;
    }
  }
  out.put(text);
}

template <class Sink>
void write_json_value(const json& value, int arrays, Sink& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out.put('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) {
          out.put(',');
        }
        first = false;
        write_json_string(it.key(), out);
        out.put(':');
        write_json_value(it.value(), arrays, out);
      }
      out.put('}');
      return;
    }
    case json::value_t::array: {
      out.put('[');
      bool first = true;
      for (const json& element : value) {
        if (!first) {
          out.put(',');
        }
        first = false;
        if (element.is_structured()) {
          out.put('\n');
          out.put(static_cast<std::size_t>(arrays + 1), ' ');
        }
        write_json_value(element, arrays + 1, out);
      }
      out.put(']');
      return;
    }
    case json::value_t::string:
      write_json_string(value.get_ref<const std::string&>(), out);
      return;
    case json::value_t::boolean:
      out.put(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
      return;
    case json::value_t::number_integer: {
      const fmt::format_int digits(value.get<int64_t>());
      out.put(std::string_view(digits.data(), digits.size()));
      return;
    }
    case json::value_t::number_unsigned: {
      const fmt::format_int digits(value.get<uint64_t>());
      out.put(std::string_view(digits.data(), digits.size()));
      return;
    }
    case json::value_t::number_float:
      out.put(json_number_text(value.get<double>()));
      return;
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
      out.put(value.dump());
      return;
  }
}

}  // namespace

float json_finite_float(float value, float fallback) {
  if (std::isnan(value)) {
    return std::isfinite(fallback) ? fallback : 0.0f;
  }
  if (std::isinf(value)) {
    return value > 0.0f ? FLT_MAX : -FLT_MAX;
  }
  return value;
}

double json_float_value(float value) {
  value = json_finite_float(value);
  const auto exact = static_cast<double>(value);
  // The exponent form gives the fewest significant digits: the plain form of a
  // large whole float lists all of its exact digits.
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof(text), value, std::chars_format::scientific);
  double shortest = 0.0;
  if (written.ec != std::errc() || std::from_chars(text, written.ptr, shortest).ec != std::errc()) {
    return exact;
  }
  // The readers narrow the double to float: two roundings from the digits,
  // which for digits near the middle between two floats could land on the
  // other float. Then the float's own value is written, in more digits.
  return static_cast<float>(shortest) == value ? shortest : exact;
}

std::string json_number_text(double value) {
  if (!std::isfinite(value)) {
    // JSON has no such number (nlohmann writes null, which is no number).
    return json_number_text(json_float_value(static_cast<float>(value)));
  }
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof(text), value);
  std::string out(text, written.ptr);
  if (out.find_first_of(".e") != std::string::npos) {
    return out;
  }
  // A whole number: ".0" keeps it a floating-point number when read, unless the
  // exponent form (one too) is shorter; so no value of json_float_value takes
  // more than the 15 characters of "-1.17549435e-38".
  const std::to_chars_result exponent = std::to_chars(text, text + sizeof(text), value, std::chars_format::scientific);
  if (static_cast<std::size_t>(exponent.ptr - text) < out.size() + 2) {
    return std::string(text, exponent.ptr);
  }
  return out + ".0";
}

std::string json_to_file_text(const json& document) {
  std::string out;
  TextSink sink{out};
  write_json_value(document, 0, sink);
  return out;
}

void json_append_file_text(std::string& out, const json& value, int arrays) {
  TextSink sink{out};
  write_json_value(value, arrays, sink);
}

std::size_t json_file_text_size(const json& document) { return json_file_text_size(document, 0); }

std::size_t json_file_text_size(const json& value, int arrays) {
  LengthSink sink;
  write_json_value(value, arrays, sink);
  return sink.length;
}

std::size_t json_string_text_size(const std::string& text) {
  LengthSink sink;
  write_json_string(text, sink);
  return sink.length;
}

std::size_t json_member_text_size(const std::string& key, std::size_t value_bytes) {
  return json_string_text_size(key) + 1 + value_bytes;
}

std::size_t json_object_text_size_with(const json& object, int arrays, std::span<const JsonMemberChange> changes) {
  const auto change_of = [&changes](std::string_view key) -> const JsonMemberChange* {
    for (const JsonMemberChange& change : changes) {
      if (change.key == key) return &change;
    }
    return nullptr;
  };
  std::size_t bytes = 0;
  std::size_t members = 0;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const JsonMemberChange* change = change_of(it.key());
    if (change && !change->bytes) continue;
    bytes += json_member_text_size(it.key(), change ? *change->bytes : json_file_text_size(it.value(), arrays));
    ++members;
  }
  for (const JsonMemberChange& change : changes) {
    if (change.bytes && !object.contains(std::string(change.key))) {
      bytes += json_member_text_size(std::string(change.key), *change.bytes);
      ++members;
    }
  }
  // The braces and a comma between two members.
  return bytes + 2 + (members > 0 ? members - 1 : 0);
}

std::size_t json_structured_array_text_size(int arrays, std::span<const std::size_t> element_bytes) {
  std::size_t bytes = 2;  // the brackets
  for (std::size_t i = 0; i < element_bytes.size(); ++i) {
    // A comma after the element before, a line break and the indentation.
    bytes += (i > 0 ? 1 : 0) + 1 + static_cast<std::size_t>(arrays + 1) + element_bytes[i];
  }
  return bytes;
}

std::size_t json_float_text_size(float value) { return json_number_text(json_float_value(value)).size(); }

JsonPiecesWriter::JsonPiecesWriter(bool keep_text, std::size_t text_limit)
    : keep_text_(keep_text), text_limit_(text_limit) {}

void JsonPiecesWriter::reserve(std::size_t bytes) {
  if (keep_text_) text_.reserve(std::min(bytes, text_limit_));
}

bool JsonPiecesWriter::room_for(std::size_t bytes) {
  if (keep_text_ && size_ + bytes > text_limit_) {
    keep_text_ = false;
    // What was put up to the last mark stays, for a rewind to it; the rest goes.
    text_.resize(marked_);
    before_mark_.swap(text_);
    std::string().swap(text_);
  }
  return keep_text_;
}

void JsonPiecesWriter::put(std::string_view piece) {
  if (room_for(piece.size())) text_.append(piece);
  size_ += piece.size();
}

void JsonPiecesWriter::put_key(std::string_view key) {
  LengthSink length;
  write_json_string(key, length);
  if (room_for(length.length)) {
    TextSink sink{text_};
    write_json_string(key, sink);
  }
  size_ += length.length;
}

JsonPiecesWriter::Mark JsonPiecesWriter::mark() {
  if (keep_text_) {
    marked_ = size_;
    std::string().swap(before_mark_);
  }
  return Mark{size_, open_, lists_, keep_text_};
}

void JsonPiecesWriter::rewind(const Mark& mark) {
  if (keep_text_) {
    text_.resize(mark.size);
  } else if (mark.kept && mark.size <= before_mark_.size()) {
    // Let go past the limit after the mark: what came before it was kept.
    text_.swap(before_mark_);
    std::string().swap(before_mark_);
    text_.resize(mark.size);
    keep_text_ = true;
  }
  marked_ = std::min(marked_, mark.size);
  while (!noted_.empty() && noted_.back().end > mark.size) noted_.pop_back();
  size_ = mark.size;
  open_ = mark.open;
  lists_ = mark.lists;
}

void JsonPiecesWriter::note_since(std::size_t begin) {
  if (begin < size_) noted_.push_back(Span{begin, size_});
}

void JsonPiecesWriter::begin_object(bool null_when_empty) {
  JsonPiecesOpen object;
  object.null_when_empty = null_when_empty;
  open_.push_back(std::move(object));
}

void JsonPiecesWriter::end_object() {
  if (open_.empty()) return;
  const JsonPiecesOpen& object = open_.back();
  if (object.count == 0) {
    put(object.null_when_empty ? "null" : "{}");
  } else {
    put("}");
  }
  open_.pop_back();
}

void JsonPiecesWriter::open_member(std::string_view key) {
  if (open_.empty()) return;
  JsonPiecesOpen& object = open_.back();
  put(object.count == 0 ? "{" : ",");
  ++object.count;
  put_key(key);
  put(":");
}

void JsonPiecesWriter::open_element(bool structured) {
  if (open_.empty()) return;
  if (open_.back().waiting) {
    // An omitted list gets its first element: its member is written now, in
    // the object that holds it.
    JsonPiecesOpen list = std::move(open_.back());
    open_.pop_back();
    open_member(list.key);
    put("[");
    list.waiting = false;
    list.key.clear();
    open_.push_back(std::move(list));
  }
  JsonPiecesOpen& list = open_.back();
  if (list.count > 0) put(",");
  // As the writer puts an element of an array that is itself an object or an
  // array: on a line of its own, indented by the number of arrays it lies in.
  if (structured) {
    put("\n");
    if (room_for(lists_)) text_.append(lists_, ' ');
    size_ += lists_;
  }
  ++list.count;
}

void JsonPiecesWriter::open_at(At at, bool structured) {
  if (at.member) {
    open_member(at.key);
  } else {
    open_element(structured);
  }
}

void JsonPiecesWriter::member(const std::string& key, const json& value) { this->value(At(key), value); }

std::size_t JsonPiecesWriter::value(At at, const json& value) {
  open_at(at, value.is_structured());
  return put_value(value, lists_);
}

std::size_t JsonPiecesWriter::put_value(const json& value, std::size_t arrays) {
  std::size_t bytes = 0;
  if (keep_text_) {
    // Made in place, up to the limit: a value past it is only counted on, and
    // the text is let go.
    const std::size_t before = text_.size();
    CappedTextSink sink{text_, text_limit_};
    write_json_value(value, static_cast<int>(arrays), sink);
    bytes = sink.length;
    if (sink.over) {
      text_.resize(before);
      room_for(bytes);
    }
  } else {
    bytes = json_file_text_size(value, static_cast<int>(arrays));
  }
  size_ += bytes;
  return bytes;
}

std::size_t JsonPiecesWriter::open_object(At at) {
  open_at(at, true);
  const std::size_t start = size_;
  open_.push_back(JsonPiecesOpen{});
  return start;
}

void JsonPiecesWriter::begin_list(const std::string& key, bool omit_when_empty) { open_list(At(key), omit_when_empty); }

std::size_t JsonPiecesWriter::open_list(At at, bool omit_when_empty) {
  JsonPiecesOpen list;
  list.kind = JsonPiecesOpen::Kind::kList;
  if (at.member && omit_when_empty) {
    list.waiting = true;
    list.key = at.key;
  } else {
    open_at(at, true);
  }
  const std::size_t start = size_;
  if (!list.waiting) put("[");
  open_.push_back(std::move(list));
  ++lists_;
  return start;
}

std::size_t JsonPiecesWriter::element(const json& element) { return value(At::element(), element); }

void JsonPiecesWriter::element_sized(std::size_t bytes, const std::function<json()>& make) {
  open_element(true);
  if (room_for(bytes)) {
    const std::size_t before = text_.size();
    json_append_file_text(text_, make(), static_cast<int>(lists_));
    bytes = text_.size() - before;
    room_for(bytes);
  }
  size_ += bytes;
}

void JsonPiecesWriter::end_list() {
  if (open_.empty()) return;
  // A list left out that got no element leaves nothing.
  if (!open_.back().waiting) put("]");
  open_.pop_back();
  if (lists_ > 0) --lists_;
}

std::size_t JsonPiecesWriter::open_text(At at) {
  open_at(at, false);
  const std::size_t start = size_;
  put("\"");
  JsonPiecesOpen text;
  text.kind = JsonPiecesOpen::Kind::kText;
  open_.push_back(std::move(text));
  return start;
}

void JsonPiecesWriter::text_piece(std::string_view piece) {
  LengthSink length;
  write_json_string_body(piece, length);
  if (room_for(length.length)) {
    TextSink sink{text_};
    write_json_string_body(piece, sink);
  }
  size_ += length.length;
}

void JsonPiecesWriter::end_text() {
  if (open_.empty()) return;
  put("\"");
  open_.pop_back();
}

std::size_t json_text_piece_end(std::string_view text, std::size_t from, std::size_t most) {
  if (from >= text.size()) return text.size();
  if (most >= text.size() - from) return text.size();
  const auto continues = [&text](std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::size_t end = from + std::max<std::size_t>(most, 1);
  // Back to where a character begins; a character longer than `most` is taken whole.
  while (end > from + 1 && continues(end)) --end;
  while (continues(end)) ++end;
  return end;
}

void JsonPiecesWalk::begin_call(const JsonPiecesWriter& out, const std::function<bool()>& more) {
  out_ = &out;
  more_ = &more;
  levels_.clear();
  resume_ = std::move(stop_);
  stop_.clear();
  resuming_ = !resume_.empty();
  stopped_ = false;
  broken_ = false;
  look_size_ = out.size();
  work_ = 0;
}

void JsonPiecesWalk::restart() {
  levels_.clear();
  resume_.clear();
  stop_.clear();
  resuming_ = false;
  stopped_ = false;
  broken_ = false;
  // A part put again from its start gets a look's work before the next look.
  look_size_ = out_ ? out_->size() : 0;
  work_ = 0;
}

bool JsonPiecesWalk::enter(uint32_t kind, std::size_t* place) {
  *place = 0;
  if (resuming_ && levels_.size() < resume_.size()) {
    Level& kept = resume_[levels_.size()];
    if (kept.kind != kind) {
      // The data no longer has what the walk stopped in.
      broken_ = true;
      resuming_ = false;
      levels_.push_back(Level{kind, 0, {}});
      return false;
    }
    levels_.push_back(std::move(kept));
    *place = levels_.back().place;
    if (levels_.size() == resume_.size()) {
      resuming_ = false;
      resume_.clear();
    }
    return true;
  }
  levels_.push_back(Level{kind, 0, {}});
  return false;
}

bool JsonPiecesWalk::go_on(std::size_t place) {
  if (broken_ || stopped_ || levels_.empty()) return false;
  Level& level = levels_.back();
  if (resuming_) {
    // Past the item that was begun without going into it: the walk no longer fits.
    if (place != level.place) {
      broken_ = true;
      return false;
    }
    return true;
  }
  level.place = place;
  const std::size_t per_look = out_ ? out_->work_per_look() : 4096;
  const std::size_t bytes = out_ && out_->size() > look_size_ ? out_->size() - look_size_ : 0;
  if (work_ + bytes / 16 >= per_look) {
    look_size_ = out_ ? out_->size() : 0;
    work_ = 0;
    if (more_ && !(*more_)()) {
      stopped_ = true;
      stop_ = levels_;
      return false;
    }
  }
  ++work_;
  return true;
}

void JsonPiecesWalk::leave() {
  if (resuming_) {
    // Left before the walk was back where it stopped.
    broken_ = true;
    resuming_ = false;
  }
  if (!levels_.empty()) levels_.pop_back();
}

void JsonPiecesWalk::name_stop(std::size_t depth, std::string_view name) {
  if (stopped_ && depth < stop_.size()) stop_[depth].name = name;
}

const std::string& JsonPiecesWalk::resumed_name() const {
  static const std::string kNone;
  return levels_.empty() ? kNone : levels_.back().name;
}

std::size_t JsonPiecesWriter::text_piece_bytes() const {
  constexpr std::size_t kMost = std::size_t{64} << 10;
  return work_per_look_ >= kMost / 16 ? kMost : std::max<std::size_t>(16, work_per_look_ * 16);
}

namespace {

// The kinds of the walk's levels that json_put_pieces enters.
constexpr uint32_t kJsonObjectLevel = 0x4a534f01;
constexpr uint32_t kJsonListLevel = 0x4a534f02;
constexpr uint32_t kJsonTextLevel = 0x4a534f03;

bool continues_character(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// A value small enough to be written whole: a number, a short text, or an
// object or list of a few of those whose texts together are short.
bool written_whole(const json& value, std::size_t piece) {
  constexpr std::size_t kFewMembers = 32;
  std::size_t text = 0;
  const auto plain = [piece, &text](const json& v) {
    if (v.is_string()) text += v.get_ref<const std::string&>().size();
    return v.is_primitive() && text <= piece;
  };
  if (!value.is_structured()) return plain(value);
  if (value.size() > kFewMembers) return false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) text += it.key().size();
  }
  return std::all_of(value.begin(), value.end(), plain);
}

bool put_json_object(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at, const json& object,
                     std::span<const JsonPiecesChange> changes, std::size_t* start) {
  const auto& members = object.get_ref<const json::object_t&>();
  std::size_t index = 0;
  auto it = members.begin();
  std::size_t change = 0;
  if (walk.enter(kJsonObjectLevel, &index)) {
    // Walked by name: the member the call stopped at, or the one after it when
    // it is gone (the walk then breaks where it was inside it).
    const std::string& name = walk.resumed_name();
    it = members.lower_bound(name);
    while (change < changes.size() && changes[change].key < std::string_view(name)) ++change;
    const bool there = (it != members.end() && it->first == name) ||
                       (change < changes.size() && changes[change].key == std::string_view(name));
    if (walk.resuming() && !there) {
      walk.break_off();
      return false;
    }
  } else {
    const std::size_t opened = out.open_object(at);
    if (start) *start = opened;
  }
  const std::size_t depth = walk.depth();
  while (it != members.end() || change < changes.size()) {
    const bool changed = change < changes.size() && (it == members.end() || changes[change].key <= it->first);
    const std::string_view key = changed ? changes[change].key : std::string_view(it->first);
    if (!walk.go_on(index)) {
      walk.name_stop(depth, key);
      return false;
    }
    if (changed) {
      const JsonPiecesChange& c = changes[change];
      if (c.put && !c.put(walk, out)) {
        walk.name_stop(depth, key);
        return false;
      }
      if (it != members.end() && it->first == c.key) ++it;
      ++change;
    } else {
      if (!json_put_pieces(walk, out, JsonPiecesWriter::At(it->first), it->second)) {
        walk.name_stop(depth, key);
        return false;
      }
      ++it;
    }
    ++index;
  }
  out.end_object();
  walk.leave();
  return true;
}

bool put_json_list(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at, const json& list,
                   std::size_t* start) {
  std::size_t i = 0;
  if (!walk.enter(kJsonListLevel, &i)) {
    const std::size_t opened = out.open_list(at);
    if (start) *start = opened;
  }
  for (; i < list.size(); ++i) {
    if (!walk.go_on(i)) return false;
    if (!json_put_pieces(walk, out, JsonPiecesWriter::At::element(), list[i])) return false;
  }
  out.end_list();
  walk.leave();
  return true;
}

}  // namespace

bool json_put_text_pieces(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at, std::string_view text,
                          std::size_t* start) {
  const std::size_t piece = out.text_piece_bytes();
  if (!walk.resuming() && text.size() <= piece) {
    const std::size_t opened = out.open_text(at);
    if (start) *start = opened;
    out.text_piece(text);
    out.end_text();
    return true;
  }
  std::size_t offset = 0;
  if (!walk.enter(kJsonTextLevel, &offset)) {
    const std::size_t opened = out.open_text(at);
    if (start) *start = opened;
  } else if (offset > text.size() || continues_character(text, offset)) {
    // Another text than the one begun.
    walk.break_off();
    return false;
  }
  while (offset < text.size()) {
    if (!walk.go_on(offset)) return false;
    const std::size_t end = json_text_piece_end(text, offset, piece);
    out.text_piece(text.substr(offset, end - offset));
    offset = end;
  }
  out.end_text();
  walk.leave();
  return true;
}

bool json_put_pieces(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at, const json& value,
                     std::span<const JsonPiecesChange> changes, std::size_t* start) {
  if (value.is_object() && (!changes.empty() || walk.resuming() || !written_whole(value, out.text_piece_bytes()))) {
    return put_json_object(walk, out, at, value, changes, start);
  }
  if (value.is_array() && (walk.resuming() || !written_whole(value, out.text_piece_bytes()))) {
    return put_json_list(walk, out, at, value, start);
  }
  if (value.is_string()) {
    return json_put_text_pieces(walk, out, at, value.get_ref<const std::string&>(), start);
  }
  const std::size_t bytes = out.value(at, value);
  if (start) *start = out.size() - bytes;
  return true;
}
