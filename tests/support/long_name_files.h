// Project files whose node (or parameter branch) is named with millions of
// characters and lists a hundred thousand entries. A loader that makes a text
// naming the node for each entry it checks, or quotes the whole name in a line
// per entry, costs the name's length times the entries: hours for these files.
#pragma once

#include <cstddef>
#include <string>

namespace testenv {

inline constexpr std::size_t kLongNameCharacters = 20'000'000;
inline constexpr std::size_t kManyEntries = 100'000;
// How a message quotes such a name: its start, then this note.
inline constexpr const char* kLongNameNote = "... (20,000,000 characters)";

// What is wrong in a file, if anything (the last entry is the one that is).
enum class LongNameFlaw {
  kNone,
  kLastConnection,  // graph: the last input's connection is a string
  kLastParameter,   // graph or parameters: the last parameter's value is a string
};

// `count` parameters "p0", "p1", ... of type float, as the elements of a
// "variables" list; with kLastParameter the last one's value is a string.
inline std::string many_parameters(std::size_t count, LongNameFlaw flaw) {
  std::string text;
  text.reserve(count * 48);
  for (std::size_t i = 0; i < count; ++i) {
    const bool broken = flaw == LongNameFlaw::kLastParameter && i + 1 == count;
    text += (i > 0 ? ",{\"name\":\"p" : "{\"name\":\"p") + std::to_string(i) +
            "\",\"type\":0,\"value\":{\"v\":" + (broken ? std::string("\"1\"") : std::string("0.5")) + "}}";
  }
  return text;
}

// A graph file of one "PostTonemap" component named with `name_characters` "n"s,
// whose `entries` inputs ("in0", "in1", ...) the node does not have, each listing
// an output no component has, and whose parameter branch (named as the node)
// lists `entries` parameters, when `with_parameters`; `before` is put in front of
// it in "components" (other elements, each followed by a comma).
inline std::string long_name_graph(LongNameFlaw flaw, std::size_t name_characters = kLongNameCharacters,
                                   std::size_t entries = kManyEntries, const std::string& before = {},
                                   bool with_parameters = true) {
  const std::string name(name_characters, 'n');
  std::string inputs;
  inputs.reserve(entries * 40);
  for (std::size_t i = 0; i < entries; ++i) {
    const bool broken = flaw == LongNameFlaw::kLastConnection && i + 1 == entries;
    inputs += (i > 0 ? ",{\"name\":\"in" : "{\"name\":\"in") + std::to_string(i) + "\",\"outputs\":[" +
              (broken ? std::string("\"7\"") : std::to_string(7'000'000 + i)) + "]}";
  }
  const std::string variables = with_parameters ? ",\"variables\":{\"branch_name\":\"" + name + "\",\"variables\":[" +
                                                      many_parameters(entries, flaw) + "]}"
                                                : std::string();
  return "{\"components\":[" + before + "{\"type\":\"PostTonemap\",\"name\":\"" + name +
         "\",\"id\":1,\"outputs\":[{\"id\":2}],\"inputs\":[" + inputs + "]" + variables + "}]}";
}

// A parameter file whose root holds one branch named with `name_characters` "n"s
// that lists `entries` parameters.
inline std::string long_name_parameters(LongNameFlaw flaw, std::size_t name_characters = kLongNameCharacters,
                                        std::size_t entries = kManyEntries) {
  return "{\"branch_name\":\"\",\"children\":[{\"branch_name\":\"" + std::string(name_characters, 'n') +
         "\",\"variables\":[" + many_parameters(entries, flaw) + "]}]}";
}

}  // namespace testenv
