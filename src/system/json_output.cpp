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
void write_json_string(const std::string& text, Sink& out) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
      out.put(json(text).dump());
      return;
    }
  }
  out.put('"');
  out.put(text);
  out.put('"');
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
    std::string().swap(text_);
  }
  return keep_text_;
}

void JsonPiecesWriter::put(std::string_view piece) {
  if (room_for(piece.size())) text_.append(piece);
  size_ += piece.size();
}

void JsonPiecesWriter::begin_object(bool null_when_empty) {
  null_when_empty_ = null_when_empty;
  members_ = 0;
}

void JsonPiecesWriter::end_object() {
  if (members_ == 0) {
    put(null_when_empty_ ? "null" : "{}");
  } else {
    put("}");
  }
}

void JsonPiecesWriter::open_member(const std::string& key) {
  put(members_ == 0 ? "{" : ",");
  ++members_;
  LengthSink length;
  write_json_string(key, length);
  if (room_for(length.length)) {
    TextSink sink{text_};
    write_json_string(key, sink);
  }
  size_ += length.length;
  put(":");
}

void JsonPiecesWriter::member(const std::string& key, const json& value) {
  open_member(key);
  put_value(value, 0);
}

std::size_t JsonPiecesWriter::put_value(const json& value, int arrays) {
  std::size_t bytes = 0;
  if (keep_text_) {
    // Made in place, up to the limit: a value past it is only counted on, and
    // the text is let go.
    CappedTextSink sink{text_, text_limit_};
    write_json_value(value, arrays, sink);
    bytes = sink.length;
    if (sink.over) {
      keep_text_ = false;
      std::string().swap(text_);
    }
  } else {
    bytes = json_file_text_size(value, arrays);
  }
  size_ += bytes;
  return bytes;
}

void JsonPiecesWriter::begin_list(const std::string& key, bool omit_when_empty) {
  elements_ = 0;
  if (omit_when_empty) {
    list_key_ = key;
  } else {
    list_key_.reset();
    open_member(key);
    put("[");
  }
}

void JsonPiecesWriter::open_element() {
  if (list_key_) {
    open_member(*list_key_);
    list_key_.reset();
    put("[");
  }
  // As the writer puts an element of an array that is itself an object or an
  // array: after a comma, on a line of its own, indented by its depth (1).
  put(elements_ > 0 ? ",\n " : "\n ");
  ++elements_;
}

std::size_t JsonPiecesWriter::element(const json& element) {
  open_element();
  return put_value(element, 1);
}

void JsonPiecesWriter::element_sized(std::size_t bytes, const std::function<json()>& make) {
  open_element();
  if (room_for(bytes)) {
    const std::size_t before = text_.size();
    json_append_file_text(text_, make(), 1);
    bytes = text_.size() - before;
    room_for(bytes);
  }
  size_ += bytes;
}

void JsonPiecesWriter::end_list() {
  if (list_key_) {
    // No element came: an omitted list leaves nothing.
    list_key_.reset();
    return;
  }
  put("]");
}
