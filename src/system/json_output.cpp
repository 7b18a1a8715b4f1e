#include "system/json_output.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

using nlohmann::json;

namespace {

// A string as JSON text. Plain printable ASCII, by far the most common (member
// names, node names), is written as it is; anything else goes through nlohmann's
// escaping, which also checks the UTF-8.
void write_json_string(const std::string& text, std::string& out) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
      out += json(text).dump();
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void write_json_value(const json& value, int arrays, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) {
          out += ',';
        }
        first = false;
        write_json_string(it.key(), out);
        out += ':';
        write_json_value(it.value(), arrays, out);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& element : value) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (element.is_structured()) {
          out += '\n';
          out.append(static_cast<std::size_t>(arrays + 1), ' ');
        }
        write_json_value(element, arrays + 1, out);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      write_json_string(value.get_ref<const std::string&>(), out);
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{0}", value.get<int64_t>());
      return;
    case json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{0}", value.get<uint64_t>());
      return;
    case json::value_t::number_float:
      out += json_number_text(value.get<double>());
      return;
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
      out += value.dump();
      return;
  }
}

}  // namespace

double json_float_value(float value) {
  const auto exact = static_cast<double>(value);
  if (!std::isfinite(value)) {
    return exact;
  }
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
    return "null";  // as nlohmann-json writes it: JSON has no such number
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
  write_json_value(document, 0, out);
  return out;
}
