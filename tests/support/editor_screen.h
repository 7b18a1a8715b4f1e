// Where the real editor's first-use layout puts things on the screen, for the
// end-to-end tests that drive the program with real X input: the windows'
// rectangles come from the editor's own layout (ui/editor_layout.h) for the
// screen size, the points inside them from the editor's default style (13-pixel
// font: title bars and frames 19 pixels tall, window padding 8, item spacing 4).
#pragma once

#include <string>
#include <vector>

#include <cstring>

#include "ui/editor_frame.h"
#include "ui/editor_layout.h"

namespace editorscreen {

// The main menu bar's height with the editor's default font and style.
inline constexpr float kMenuHeight = 19.0f;
inline constexpr int kTitleHeight = 19;
inline constexpr int kPadding = 8;
inline constexpr int kFrameHeight = 19;
inline constexpr int kSpacing = 4;
// A menu's entries: one line of text and the spacing; a separator takes the
// spacing alone.
inline constexpr int kMenuEntryHeight = 17;
inline constexpr int kMenuSeparatorHeight = kSpacing;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
  int right() const { return x + w; }
  int bottom() const { return y + h; }
  // The same corner with another size.
  Box resized(int width, int height) const { return Box{x, y, width, height}; }
};

class Screen {
 public:
  Screen(int width, int height)
      : width_(width),
        height_(height),
        places_(editor_first_use_layout(ImVec2(static_cast<float>(width), static_cast<float>(height)), kMenuHeight)) {}

  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<EditorWindowPlace>& places() const { return places_; }

  // The window's first-use rectangle.
  Box window(const char* title) const {
    const EditorWindowPlace* p = editor_window_place(places_, title);
    return p ? Box{static_cast<int>(p->pos.x), static_cast<int>(p->pos.y), static_cast<int>(p->size.x),
                   static_cast<int>(p->size.y)}
             : Box{};
  }
  // The window's title bar.
  Box title_bar(const char* title) const {
    const Box w = window(title);
    return Box{w.x, w.y, w.w, kTitleHeight};
  }
  // The top-left corner of an unpanned node canvas: grid position (0, 0), below
  // the node editor's row of buttons.
  Box canvas() const {
    const Box w = window(kWindowNodeEditor);
    const int top = kTitleHeight + kPadding + kFrameHeight + kSpacing;
    return Box{w.x + kPadding, w.y + top, w.w - 2 * kPadding, w.h - top - kPadding};
  }
  // The centre of the toolbox's button in that row (one button per node type,
  // top to bottom).
  Box toolbox_button(int row) const {
    const Box w = window(kWindowToolbox);
    return Box{w.x + kPadding, w.y + kTitleHeight + kPadding + (kFrameHeight + kSpacing) * row, 80, kFrameHeight};
  }
  // The Renderer's content below its row of controls, where the picture is
  // fitted (16:9 pictures: centred, as tall as the room allows).
  Box picture(float aspect = 16.0f / 9.0f) const {
    const Box w = window(kWindowRenderer);
    const int top = kTitleHeight + kPadding + kFrameHeight + kSpacing;
    const int room_w = w.w - 2 * kPadding, room_h = w.h - top - kPadding;
    int ph = room_h, pw = static_cast<int>(room_h * aspect);
    if (pw > room_w) {
      pw = room_w;
      ph = static_cast<int>(room_w / aspect);
    }
    return Box{w.x + kPadding + (room_w - pw) / 2, w.y + top + (room_h - ph) / 2, pw, ph};
  }
  // The Sequencer's "Save" button and its "Current Frame" text, which changes
  // with every frame while the timeline plays.
  Box sequencer_save() const {
    const Box w = window(kWindowSequencer);
    return Box{w.x + 16, w.y + 28, 16, 16};
  }
  Box sequencer_frame_text() const {
    const Box w = window(kWindowSequencer);
    return Box{w.x + 260, w.y + 48, 200, 26};
  }
  // The "Windows" menu's title in the main menu bar.
  static Box windows_menu() { return Box{10, 2, 50, 15}; }
  // The "Windows" menu's entry with that label once the menu is open (an empty
  // box when there is none): the four checkable entries, a separator, one entry
  // per window, a separator, "Reset Layout".
  static Box menu_entry(const char* label) {
    std::vector<const char*> entries = {"Logger", "GPU Queries", "Graph Processing Debug", "Help Window", nullptr};
    for (const char* title : kEditorMenuWindows) entries.push_back(title);
    entries.push_back(nullptr);
    entries.push_back(kMenuResetLayout);
    int y = static_cast<int>(kMenuHeight) + kPadding;
    for (const char* entry : entries) {
      if (!entry) {
        y += kMenuSeparatorHeight;
        continue;
      }
      if (std::strcmp(entry, label) == 0) return Box{10, y, 120, kMenuEntryHeight - kSpacing};
      y += kMenuEntryHeight;
    }
    return Box{};
  }
  // A point of the configuration editor given as offsets from its top-left
  // corner.
  Box configuration(int dx, int dy, int w = 1, int h = 1) const {
    const Box c = window(kWindowNodeConfiguration);
    return Box{c.x + dx, c.y + dy, w, h};
  }

 private:
  int width_, height_;
  std::vector<EditorWindowPlace> places_;
};

}  // namespace editorscreen
