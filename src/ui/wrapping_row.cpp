/*
 * Measures items with the current font and style, then compares the last drawn item's right edge
 * plus the next width with the region's right edge, to choose between SameLine and a new line.
 * row_line_count repeats that arithmetic from zero without drawing.
 */
#include "ui/wrapping_row.h"

#include <imgui.h>

#include <algorithm>

float row_button_width(const char* label) {
  return ImGui::CalcTextSize(label, nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

float row_checkbox_width(const char* label) {
  const float text = ImGui::CalcTextSize(label, nullptr, true).x;
  return ImGui::GetFrameHeight() + (text > 0.0f ? ImGui::GetStyle().ItemInnerSpacing.x + text : 0.0f);
}

float row_field_width(float field_width, const char* label) {
  const float text = ImGui::CalcTextSize(label, nullptr, true).x;
  return field_width + (text > 0.0f ? ImGui::GetStyle().ItemInnerSpacing.x + text : 0.0f);
}

float row_text_width(const char* text) { return ImGui::CalcTextSize(text).x; }

bool row_next(float width, float gap) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // In a table the content region is the cell's.
  const float right = ImGui::GetWindowPos().x + ImGui::GetContentRegionMax().x;
  const float end = ImGui::GetItemRectMax().x + spacing + width;
  if (end > right) return false;
  // With the right edge at 200, an item that would end at 190 with a gap of 15 reaches 205, so the
  // plain spacing is used.
  ImGui::SameLine(0.0f, end + gap > right ? spacing : spacing + gap);
  return true;
}

float row_line_width() {
  // The right edge as row_next takes it (a table cell's), from the region's left.
  return std::max(0.0f, ImGui::GetContentRegionMax().x - ImGui::GetWindowContentRegionMin().x);
}

int row_line_count(const std::vector<float>& widths, float available) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  int lines = 0;
  float x = 0.0f;
  for (const float w : widths) {
    // Widths 50, 50, 50 with spacing 8 in 120: 108 fits, 166 does not, so 2 lines.
    if (lines > 0 && x + spacing + w <= available) {
      x += spacing + w;
    } else {
      ++lines;
      x = w;
    }
  }
  return lines;
}
