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
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

std::string json_to_file_text(const nlohmann::json& document);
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
