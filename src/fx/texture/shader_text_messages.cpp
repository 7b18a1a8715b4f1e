/*
 * Turns the compile output of shader stages into text for the user in two forms. One splits it
 * into lines and keeps those that name a given file, with their line numbers, for marking in an
 * editor; the other joins whole messages into a status text.
 */
#include "fx/texture/shader_text_messages.h"

#include <string_view>

#include "engine/shaders/preprocess.h"
#include "engine/shaders/shader_types.h"

std::vector<CvarTextMessage> shader_text_messages(const Shader* stage, const std::string& file) {
  std::vector<CvarTextMessage> out;
  if (!stage || file.empty()) return out;
  // The colon ends the name, so "a.fsh" does not match a line about "a.fsh2".
  const std::string prefix = shader_line_name(file) + ":";
  for (const std::string& messages : stage->output.messages) {
    std::string_view rest(messages);
    while (!rest.empty()) {
      const size_t newline = rest.find('\n');
      const std::string_view line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      // "<file>:<line>: <message>", the file perhaps after a severity word.
      const size_t at = line.find(prefix);
      if (at == std::string_view::npos || (at > 0 && line[at - 1] != ' ')) continue;
      size_t pos = at + prefix.size();
      int32_t number = 0;
      const size_t digits = pos;
      // The bound keeps the number within int32: it stops growing at 999999999 at most. A further
      // digit then fails the colon test below and the line is dropped.
      while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && number < 100000000) {
        number = number * 10 + (line[pos] - '0');
        ++pos;
      }
      if (pos == digits || pos >= line.size() || line[pos] != ':') continue;
      ++pos;
      while (pos < line.size() && line[pos] == ' ') ++pos;
      out.push_back(CvarTextMessage{number, std::string(line.substr(pos))});
    }
  }
  return out;
}

void shader_text_messages_set(Cvar* text_parameter, const Shader* stage, const std::string& file) {
  if (text_parameter) text_parameter->text_messages = shader_text_messages(stage, file);
}

std::string shader_stage_messages(std::initializer_list<const Shader*> stages) {
  std::string text;
  for (const Shader* stage : stages) {
    if (!stage) continue;
    for (const std::string& message : stage->output.messages) {
      std::string_view trimmed(message);
      while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
      if (trimmed.empty()) continue;
      // The break goes in front of each message after the first, so the text neither starts nor
      // ends with one.
      if (!text.empty()) text += '\n';
      text += trimmed;
    }
  }
  return text;
}

std::string shader_failure_status(const std::string& headline, std::initializer_list<const Shader*> stages) {
  const std::string messages = shader_stage_messages(stages);
  return messages.empty() ? headline : headline + "\n" + messages;
}
