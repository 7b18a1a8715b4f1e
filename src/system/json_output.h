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

// A document of that form written a piece at a time, so that a large one can be
// made over several calls (an editor frame each) without a whole document of it
// in memory: an object whose members are values written whole, or lists of
// objects or arrays, one element at a time. Members come in ascending key
// order, as nlohmann's objects keep them, so the text is the one
// json_to_file_text gives the document made whole. The writer keeps the text,
// or only counts its length: from the start (a measure), or from the piece that
// would take the text past `text_limit` on (a text past a size limit is not
// written, so it is not made either; its length is still counted whole).
class JsonPiecesWriter {
 public:
  explicit JsonPiecesWriter(bool keep_text, std::size_t text_limit = SIZE_MAX);

  // Opens the document's object; one with no member is written "null" when
  // `null_when_empty`, else "{}".
  void begin_object(bool null_when_empty);
  void end_object();
  // A member written whole.
  void member(const std::string& key, const nlohmann::json& value);
  // A member whose value is a list of objects or arrays, put by the element
  // calls up to end_list. One that gets no element is left out when
  // `omit_when_empty`, else written "[]".
  void begin_list(const std::string& key, bool omit_when_empty);
  // An element of the open list; returns the length of its text (without the
  // line break, the indentation and the comma before it).
  std::size_t element(const nlohmann::json& element);
  // An element whose text the caller knows to be `bytes` long: `make` is called
  // for its value only when the text is kept and stays within the limit.
  void element_sized(std::size_t bytes, const std::function<nlohmann::json()>& make);
  void end_list();

  // Makes room for a text of about `bytes` (within the limit) at once, so that a
  // large text is not moved as it grows.
  void reserve(std::size_t bytes);

  // The length of the text put so far.
  std::size_t size() const { return size_; }
  // Whether the text is kept (asked for, and within the limit so far).
  bool has_text() const { return keep_text_; }
  // The text put so far, while it is kept.
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }

 private:
  void put(std::string_view piece);
  void open_member(const std::string& key);
  void open_element();
  // Puts a value's text written inside `arrays` arrays; returns its length.
  std::size_t put_value(const nlohmann::json& value, int arrays);
  // Stops keeping the text when it would pass the limit.
  bool room_for(std::size_t bytes);

  bool keep_text_;
  std::size_t text_limit_;
  std::size_t size_ = 0;
  std::string text_;
  bool null_when_empty_ = false;
  std::size_t members_ = 0;
  std::optional<std::string> list_key_;  // the open list's key until its first element
  std::size_t elements_ = 0;
};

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
