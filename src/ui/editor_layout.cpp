#include "ui/editor_layout.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "system/log.h"
#include "system/process_state.h"

namespace {

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

bool same(ImVec2 a, ImVec2 b) { return std::abs(a.x - b.x) < 0.5f && std::abs(a.y - b.y) < 0.5f; }

bool usable(ImVec2 display) { return display.x >= kEditorMinDisplayWidth && display.y >= kEditorMinDisplayHeight; }

// What the layout knows of one window.
struct Tracked {
  ImVec2 pos, size;        // where the user left it (or its first-use place) ...
  ImVec2 display;          // ... at this display size
  bool first_use = false;  // that place is the first-use place for that display
  bool seen = false;       // seen at the end of a frame (last_pos, last_size hold)
  ImVec2 last_pos, last_size;
};

struct Target {
  ImVec2 pos, size;
  bool expand = false;
};

struct Raise {
  std::string title;
  int frames_left = 0;  // to wait for the window
  int applied = 0;      // frames it was raised in
};

struct LayoutState {
  std::map<std::string, Tracked> windows;
  std::map<std::string, Target> targets;  // places to take at the next Begin
  std::vector<Raise> raises;
  ImVec2 display = ImVec2(0, 0);  // the display of the last laid-out frame
  // The display size the last loaded layout file was saved at (0: none read).
  ImVec2 loaded_display = ImVec2(0, 0);
  std::map<std::string, Tracked> loaded;  // the last layout file's own records
  bool layout_loaded = false;             // a layout file was applied since the last frame
  bool reset = false;
  bool display_changed = false;  // in this frame
  std::set<std::string> placed;  // windows given a place of their own in this frame
};

LayoutState& layout_state() { return process_state<LayoutState>(); }

// A raise waits this many frames for its window to be drawn (a manager shows
// only once its panel is expanded, a frame later).
constexpr int kRaiseFrames = 5;
// ... and is applied in this many frames, so that a window that comes back in
// the frame after the raise (and takes the focus as it appears: the managers
// of an expanded panel) does not end in front of the raised one.
constexpr int kRaiseRepeats = 2;

Target place_for(const Tracked& t, ImVec2 display, float menu_height, const char* title) {
  if (t.first_use) {
    const std::vector<EditorWindowPlace> layout = editor_first_use_layout(display, menu_height);
    if (const EditorWindowPlace* p = editor_window_place(layout, title)) return Target{p->pos, p->size};
  }
  const float sx = display.x / t.display.x, sy = display.y / t.display.y;
  return Target{ImVec2(std::floor(t.pos.x * sx + 0.5f), std::floor(t.pos.y * sy + 0.5f)),
                ImVec2(std::floor(t.size.x * sx + 0.5f), std::floor(t.size.y * sy + 0.5f))};
}

bool is_first_use_place(const char* title, ImVec2 pos, ImVec2 size, ImVec2 display, float menu_height) {
  const std::vector<EditorWindowPlace> layout = editor_first_use_layout(display, menu_height);
  const EditorWindowPlace* p = editor_window_place(layout, title);
  return p && same(p->pos, pos) && same(p->size, size);
}

// The layout file's own records, beside the UI library's window places (which
// hold where the windows were at the display size of the moment, maybe shrunk):
//   [KestruneLayout][Display]   Size=w,h (the display when saved)
//   [KestruneLayout][<title>]   Place=x,y,w,h  At=w,h  FirstUse=0|1
// (the place the user gave the window, the display size it was given at, and
// whether it is the first-use place there).
constexpr const char* kSettingsType = "KestruneLayout";

void* settings_open(ImGuiContext*, ImGuiSettingsHandler*, const char* name) {
  LayoutState& s = layout_state();
  if (std::strcmp(name, "Display") == 0) return &s.loaded_display;
  return &s.loaded[name];
}

void settings_read_line(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line) {
  LayoutState& s = layout_state();
  int a = 0, b = 0, c = 0, d = 0;
  if (entry == &s.loaded_display) {
    if (std::sscanf(line, "Size=%d,%d", &a, &b) == 2 && a > 0 && b > 0) s.loaded_display = ImVec2(a, b);
    return;
  }
  Tracked& t = *static_cast<Tracked*>(entry);
  if (std::sscanf(line, "Place=%d,%d,%d,%d", &a, &b, &c, &d) == 4) {
    t.pos = ImVec2(a, b);
    t.size = ImVec2(c, d);
  } else if (std::sscanf(line, "At=%d,%d", &a, &b) == 2) {
    t.display = ImVec2(a, b);
  } else if (std::sscanf(line, "FirstUse=%d", &a) == 1) {
    t.first_use = a != 0;
  }
}

void settings_apply_all(ImGuiContext*, ImGuiSettingsHandler*) { layout_state().layout_loaded = true; }

void settings_write_all(ImGuiContext*, ImGuiSettingsHandler* handler, ImGuiTextBuffer* buf) {
  const LayoutState& s = layout_state();
  const ImVec2 display = usable(s.display) ? s.display : ImGui::GetIO().DisplaySize;
  if (usable(display)) {
    buf->appendf("[%s][Display]\nSize=%d,%d\n\n", handler->TypeName, static_cast<int>(display.x),
                 static_cast<int>(display.y));
  }
  for (const auto& [title, t] : s.windows) {
    if (!usable(t.display)) continue;
    buf->appendf("[%s][%s]\nPlace=%d,%d,%d,%d\nAt=%d,%d\nFirstUse=%d\n\n", handler->TypeName, title.c_str(),
                 static_cast<int>(t.pos.x), static_cast<int>(t.pos.y), static_cast<int>(t.size.x),
                 static_cast<int>(t.size.y), static_cast<int>(t.display.x), static_cast<int>(t.display.y),
                 t.first_use ? 1 : 0);
  }
}

// After a layout file was applied: each window's place as the file's own record
// holds it, else as the UI library's record holds it at the display size the
// file was saved at (or the current one); every window then takes that place
// for the current display.
void take_loaded_places(LayoutState& s, ImVec2 display, float menu_height) {
  const ImVec2 saved = usable(s.loaded_display) ? s.loaded_display : display;
  for (const EditorWindowPlace& p : editor_first_use_layout(display, menu_height)) {
    Tracked t;
    auto record = s.loaded.find(p.title);
    if (record != s.loaded.end() && usable(record->second.display)) {
      t = record->second;
    } else if (ImGuiWindowSettings* settings = ImGui::FindWindowSettings(ImHashStr(p.title))) {
      t.pos = ImVec2(settings->Pos.x, settings->Pos.y);
      t.size = ImVec2(settings->Size.x, settings->Size.y);
      t.display = saved;
      t.first_use = is_first_use_place(p.title, t.pos, t.size, saved, menu_height);
    } else {
      continue;
    }
    t.seen = false;
    s.windows[p.title] = t;
    s.targets[p.title] = place_for(t, display, menu_height, p.title);
  }
  s.loaded.clear();
  s.loaded_display = ImVec2(0, 0);
}

}  // namespace

std::vector<EditorWindowPlace> editor_first_use_layout(ImVec2 display, float menu_height) {
  // Below the smallest supported size the windows cannot all be readable: they
  // keep the proportions of the smallest layout.
  if (display.x < kEditorSmallestDisplayWidth || display.y < kEditorSmallestDisplayHeight) {
    const ImVec2 smallest(std::max(display.x, kEditorSmallestDisplayWidth),
                          std::max(display.y, kEditorSmallestDisplayHeight));
    // Below the menu bar, which keeps its height.
    const float top = std::ceil(menu_height);
    const float sx = std::floor(display.x) / smallest.x;
    const float sy = (std::floor(display.y) - top) / (smallest.y - top);
    const auto x = [sx](float v) { return std::floor(v * sx); };
    const auto y = [sy, top](float v) { return top + std::floor((v - top) * sy); };
    std::vector<EditorWindowPlace> places = editor_first_use_layout(smallest, menu_height);
    for (EditorWindowPlace& p : places) {
      const ImVec2 end(x(p.pos.x + p.size.x), y(p.pos.y + p.size.y));
      p.pos = ImVec2(x(p.pos.x), y(p.pos.y));
      p.size = ImVec2(end.x - p.pos.x, end.y - p.pos.y);
    }
    return places;
  }
  const float w = std::floor(display.x), h = std::floor(display.y);
  const float top = std::ceil(menu_height);
  const float avail = h - top;
  // Columns: left (previews and resources), centre (picture, graph), right
  // (parameters, shader text); a strip along the bottom (log, timeline,
  // statistics).
  const float left = clampf(std::floor(w * 0.17f), kEditorWindowMinWidth, 420.0f);
  const float right = clampf(std::floor(w * 0.23f), 300.0f, 560.0f);
  const float centre = w - left - right;
  const float bottom = clampf(std::floor(avail * 0.24f), 160.0f, 420.0f);
  const float middle = avail - bottom;
  const float y_bottom = top + middle;

  // The Sequencer's controls take several lines in the centre column of a small
  // display: there it reaches higher than the strip beside it (the picture and
  // the graph above give way) so that it shows its first lines of controls and
  // a few rows of the timeline.
  const float sequencer = std::max(bottom, kEditorSequencerMinHeight);
  const float centre_middle = avail - sequencer;
  const float y_sequencer = top + centre_middle;

  const float picture = std::floor(centre_middle * 0.55f);
  const float graph = centre_middle - picture;
  const float toolbox = std::min(kEditorToolboxWidth, centre - kEditorWindowMinWidth);

  // The previews stack in a column (which scrolls) when their window's content
  // is taller than wide.
  const float previews = std::max(std::floor(middle * 0.34f), left + 40.0f);
  const float panel = 40.0f;
  const float gradients = std::floor((middle - previews - panel) * 0.5f);
  const float resources = middle - previews - panel - gradients;

  const float parameters = std::floor(middle * 0.6f);
  const float x_right = left + centre;

  const float help_w = std::min(centre - 40.0f, 820.0f), help_h = std::min(middle - 40.0f, 560.0f);
  return {
      {kWindowDeferred, ImVec2(0, top), ImVec2(left, previews), true},
      {kWindowResourcesPanel, ImVec2(0, top + previews), ImVec2(left, panel), true},
      {kWindowGradientManager, ImVec2(0, top + previews + panel), ImVec2(left, gradients), true},
      {kWindowResourceManager, ImVec2(0, top + previews + panel + gradients), ImVec2(left, resources), true},
      {kWindowRenderer, ImVec2(left, top), ImVec2(centre, picture), true},
      {kWindowNodeEditor, ImVec2(left, top + picture), ImVec2(centre - toolbox, graph), true},
      {kWindowToolbox, ImVec2(left + centre - toolbox, top + picture), ImVec2(toolbox, graph), true},
      {kWindowNodeConfiguration, ImVec2(x_right, top), ImVec2(right, parameters), true},
      {kWindowShaderEditor, ImVec2(x_right, top + parameters), ImVec2(right, middle - parameters), true},
      {kWindowEventLog, ImVec2(0, y_bottom), ImVec2(left, bottom), true},
      {kWindowSequencer, ImVec2(left, y_sequencer), ImVec2(centre, sequencer), true},
      {kWindowGpuQueries, ImVec2(x_right, y_bottom), ImVec2(right, bottom), true},
      // Shown on demand, over the tiling and in front of it.
      {kWindowHelp, ImVec2(left + 20.0f, top + 20.0f), ImVec2(help_w, help_h), false},
      {kWindowRenderPasses, ImVec2(x_right, top), ImVec2(right, parameters), false},
  };
}

const EditorWindowPlace* editor_window_place(const std::vector<EditorWindowPlace>& layout, const char* title) {
  for (const EditorWindowPlace& p : layout) {
    if (std::strcmp(p.title, title) == 0) return &p;
  }
  return nullptr;
}

float editor_menu_bar_height() { return ImGui::GetFrameHeight(); }

void editor_layout_install_settings() {
  if (ImGui::FindSettingsHandler(kSettingsType)) return;
  ImGuiSettingsHandler handler;
  handler.TypeName = kSettingsType;
  handler.TypeHash = ImHashStr(kSettingsType);
  handler.ReadOpenFn = settings_open;
  handler.ReadLineFn = settings_read_line;
  handler.ApplyAllFn = settings_apply_all;
  handler.WriteAllFn = settings_write_all;
  ImGui::GetCurrentContext()->SettingsHandlers.push_back(handler);
}

void editor_layout_begin_frame() {
  LayoutState& s = layout_state();
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (!usable(display)) return;
  const float menu_height = editor_menu_bar_height();
  if (s.layout_loaded) {
    s.layout_loaded = false;
    take_loaded_places(s, display, menu_height);
  }
  if (s.reset) {
    s.reset = false;
    s.targets.clear();
    for (const EditorWindowPlace& p : editor_first_use_layout(display, menu_height)) {
      s.targets[p.title] = Target{p.pos, p.size, true};
      Tracked& t = s.windows[p.title];
      t = Tracked{p.pos, p.size, display, true, false, {}, {}};
    }
    LOG_INFO("Editor layout: every window back to its first-use place for %d x %d", static_cast<int>(display.x),
             static_cast<int>(display.y));
  } else if (usable(s.display) && !same(s.display, display)) {
    for (auto& [title, t] : s.windows) {
      if (!usable(t.display)) continue;
      s.targets[title] = place_for(t, display, menu_height, title.c_str());
    }
    s.display_changed = true;
    LOG_INFO("Editor layout: display %d x %d, windows re-placed", static_cast<int>(display.x),
             static_cast<int>(display.y));
  }
  s.display = display;
}

void editor_layout_place_next(const char* title) {
  LayoutState& s = layout_state();
  auto target = s.targets.find(title);
  if (target != s.targets.end()) {
    ImGui::SetNextWindowPos(target->second.pos, ImGuiCond_Always);
    ImGui::SetNextWindowSize(target->second.size, ImGuiCond_Always);
    if (target->second.expand) ImGui::SetNextWindowCollapsed(false, ImGuiCond_Always);
    s.targets.erase(target);
    s.placed.insert(title);
    return;
  }
  const ImVec2 display = usable(ImGui::GetIO().DisplaySize) ? ImGui::GetIO().DisplaySize : ImVec2(1920, 1080);
  const std::vector<EditorWindowPlace> layout = editor_first_use_layout(display, editor_menu_bar_height());
  if (const EditorWindowPlace* p = editor_window_place(layout, title)) {
    ImGui::SetNextWindowPos(p->pos, ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(p->size, ImGuiCond_FirstUseEver);
  }
}

void editor_layout_end_frame() {
  LayoutState& s = layout_state();
  // Raises: the window must have been drawn this frame.
  std::vector<Raise> waiting;
  for (Raise& r : s.raises) {
    ImGuiWindow* window = ImGui::FindWindowByName(r.title.c_str());
    if (window && window->Active) {
      ImGui::SetWindowCollapsed(window, false);
      // A child region of the window that holds the focus keeps it (the shader
      // editor's text).
      ImGuiWindow* focused = ImGui::GetCurrentContext()->NavWindow;
      ImGui::FocusWindow(focused && focused->RootWindow == window ? focused : window);
      // Some windows stay behind when merely focused; a raise is explicit.
      ImGui::BringWindowToDisplayFront(window);
      if (r.applied++ == 0) LOG_INFO("Editor: window <%s> raised", r.title.c_str());
      if (r.applied < kRaiseRepeats) waiting.push_back(r);
    } else if (--r.frames_left > 0) {
      waiting.push_back(r);
    }
  }
  s.raises = std::move(waiting);

  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (!usable(display)) return;
  const float menu_height = editor_menu_bar_height();
  for (const EditorWindowPlace& p : editor_first_use_layout(display, menu_height)) {
    ImGuiWindow* window = ImGui::FindWindowByName(p.title);
    if (!window || !window->Active) continue;
    Tracked& t = s.windows[p.title];
    const ImVec2 pos = window->Pos, size = window->SizeFull;
    if (!usable(t.display)) {
      // First seen, with no place known yet: where it is now.
      t.pos = pos;
      t.size = size;
      t.display = display;
      t.first_use = is_first_use_place(p.title, pos, size, display, menu_height);
    } else if (t.seen && (!same(pos, t.last_pos) || !same(size, t.last_size)) && !s.display_changed &&
               !s.placed.count(p.title)) {
      // Moved or resized by the user at this display size. (The frame that gave
      // a window a place of its own carries the UI library's adjustments to it,
      // which are not the user's: restoring the size must give the old places.)
      t.pos = pos;
      t.size = size;
      t.display = display;
      t.first_use = is_first_use_place(p.title, pos, size, display, menu_height);
    }
    t.seen = true;
    t.last_pos = pos;
    t.last_size = size;
  }
  s.placed.clear();
  s.display_changed = false;
}

void editor_layout_reset() { layout_state().reset = true; }

void editor_window_raise(const char* title) {
  LayoutState& s = layout_state();
  for (Raise& r : s.raises) {
    if (r.title == title) {
      r = Raise{title, kRaiseFrames};
      return;
    }
  }
  s.raises.push_back(Raise{title, kRaiseFrames});
}

std::vector<std::string> editor_window_raises_pending() {
  std::vector<std::string> titles;
  for (const Raise& r : layout_state().raises) titles.push_back(r.title);
  return titles;
}
