/*
 * Turns define texts and build notes into define maps and parameter labels. Both formats go
 * through tokens_of, which splits at spaces and remembers where each token began.
 */
#include "fx/raytracing/raymarch_program.h"

#include <strings.h>

#include "engine/graph/cvar.h"

namespace {

// The space-separated tokens of a line and where each begins.
struct Token {
  // A view into the caller's line, valid only while that text lives.
  std::string_view text;
  std::size_t start = 0;
};

std::vector<Token> tokens_of(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    // Trailing spaces end here without producing an empty token.
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    tokens.push_back({line.substr(start, i - start), start});
  }
  return tokens;
}

}  // namespace

void raymarch_defines_parse(const ShaderText& user_text, DefineMap* map) {
  if (!map) return;
  const std::string_view text = user_text.text();
  std::size_t pos = 0;
  // With <= an empty text, or one ending in a newline, gets one last pass over an empty line,
  // which yields no token.
  while (pos <= text.size()) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::vector<Token> tokens = tokens_of(text.substr(pos, end - pos));
    if (tokens.size() == 1) {
      // The name alone is a project's text too: it reaches the compile text.
      (*map)[std::string(tokens[0].text)] = user_text.derived("1");
    } else if (tokens.size() >= 2) {
      (*map)[std::string(tokens[0].text)] = user_text.derived(std::string(tokens[1].text));
    }
    if (newline == std::string_view::npos) break;
    pos = newline + 1;
  }
}

DefineMap raymarch_program_defines(RaymarchProgramKind kind, const ShaderText& user_text, bool output_depth) {
  DefineMap map;
  map[kind == RaymarchProgramKind::Deferred ? "DEFERRED_PASS" : "SHADOWMAP_PASS"] = "1";
  map["MATERIAL_PROPERTIES_BINDING"] = "1";
  // Parsed after the fixed defines, so a user line may replace those.
  raymarch_defines_parse(user_text, &map);
  if (output_depth) map["RAYMARCH_OUTPUT_DEPTH"] = "1";
  return map;
}

void raymarch_apply_rename_notes(CvarTreeNode* branch, const std::vector<std::string>& notes) {
  if (!branch) return;
  for (const std::string& note : notes) {
    const std::vector<Token> tokens = tokens_of(note);
    if (tokens.size() < 3 || tokens[0].text != "rename") continue;
    const std::string name(tokens[1].text);
    for (Cvar* cvar : branch->parameters) {
      if (cvar && strcasecmp(cvar->name.c_str(), name.c_str()) == 0) {
        // For "rename Param1 Big Radius" the third token starts at 14, so the label is "Big
        // Radius", inner spaces kept.
        cvar->label = note.substr(tokens[2].start);
        break;
      }
    }
  }
}
