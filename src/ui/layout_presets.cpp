/*
 * Saves the window layout at once when a preset key is pressed with Shift, but without Shift only
 * notes which file to load. The note is held in process state until layout_presets_apply_pending
 * takes it, so a layout is not replaced while the frame that saw the key is still being built.
 */
#include "ui/layout_presets.h"

#include <imgui.h>

#include <optional>

#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// The preset file a key asked for, applied at the start of the next frame.
struct LayoutPresetsState {
  // Not owned: it points at one of the constant names in kLayoutPresetFiles, which outlive any
  // frame.
  const char* pending = nullptr;
};

const char*& layout_presets_pending() { return process_state<LayoutPresetsState>().pending; }

}  // namespace

const char* layout_preset_pending() { return layout_presets_pending(); }

bool layout_preset_save(const char* path) {
  size_t size = 0;
  // Taking the settings text also resets the library's own save timer.
  const char* text = ImGui::SaveIniSettingsToMemory(&size);
  return dataWriteFileAtomic(path, std::string_view(text ? text : "", text ? size : 0));
}

bool layout_preset_load(const char* path) {
  std::optional<FileData> file = dataLoadFileRaw(path);
  // Given a size of 0 the library would measure the text with strlen, so an empty file stops here.
  if (!file || file->size() == 0) {
    return false;
  }
  ImGui::LoadIniSettingsFromMemory(file->view().data(), file->size());
  return true;
}

void layout_presets_apply_pending() {
  if (!layout_presets_pending()) {
    return;
  }
  const char* path = layout_presets_pending();
  // Cleared before loading, so a missing file is tried once and not again each frame.
  layout_presets_pending() = nullptr;
  if (!layout_preset_load(path)) {
    LOG_INFO("Layout preset %s: no such file, or empty; the layout stays", path);
  }
}

void layout_presets_keys() {
  const int keys[3] = {kGlfwKeyF9, kGlfwKeyF10, kGlfwKeyF11};
  const bool shift = ImGui::GetIO().KeyShift;
  for (int i = 0; i < 3; ++i) {
    if (!ImGui::IsKeyPressed(keys[i], true)) {
      continue;
    }
    if (shift) {
      layout_preset_save(kLayoutIniFile);
      layout_preset_save(kLayoutPresetFiles[i]);
    } else {
      layout_presets_pending() = kLayoutPresetFiles[i];
    }
  }
}
