#include "ui/key_presses.h"

#include "system/process_state.h"

namespace {

// The last claim of the keyboard by the editor's text widget: the UI context
// and frame it was made in.
struct TextWidgetKeyboardClaim {
  const ImGuiContext* context = nullptr;
  int frame = -1;
};

}  // namespace

void ui_text_widget_claim_keyboard() {
  TextWidgetKeyboardClaim& claim = process_state<TextWidgetKeyboardClaim>();
  claim.context = ImGui::GetCurrentContext();
  claim.frame = ImGui::GetFrameCount();
}

bool ui_text_widget_claimed_keyboard() {
  TextWidgetKeyboardClaim& claim = process_state<TextWidgetKeyboardClaim>();
  const ImGuiContext* context = ImGui::GetCurrentContext();
  const bool claimed = context && claim.context == context && claim.frame == ImGui::GetFrameCount();
  claim = TextWidgetKeyboardClaim{};
  return claimed;
}
