// Where the real editor's first-use layout puts things on the screen, for the
// end-to-end tests that drive the program with real X input: the windows'
// rectangles come from the editor's own layout (ui/editor_layout.h) for the
// screen size, the points inside them from the editor's default style (13-pixel
// font 7 pixels a character: title bars and frames 19 pixels tall, window
// padding 8, item spacing 8 across and 4 down), with the rows of controls that
// wrap in a narrow window (ui/wrapping_row.h) laid out the same way.
#pragma once

#include <algorithm>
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
inline constexpr int kSpacingX = 8;
inline constexpr int kCharWidth = 7;
inline constexpr int kFramePaddingX = 4;
inline constexpr int kInnerSpacing = 4;
inline constexpr int kTextHeight = 13;
inline constexpr int kScrollbarSize = 14;
// A menu's entries: one line of text and the spacing; a separator takes the
// spacing alone.
inline constexpr int kMenuEntryHeight = 17;
inline constexpr int kMenuSeparatorHeight = kSpacing;

// An item of a wrapping row: its width, the extra gap before it when the line
// has room for it, and whether it is framed (a line of texts only is a text's
// height, not a frame's).
struct RowItem {
  int width = 0;
  int gap = 0;
  bool framed = true;
};
inline int text_width(const std::string& text) { return kCharWidth * static_cast<int>(text.size()); }
inline RowItem button(const std::string& label, int gap = 0) {
  return RowItem{text_width(label) + 2 * kFramePaddingX, gap};
}
inline RowItem check_box(const std::string& label, int gap = 0) {
  return RowItem{kFrameHeight + kInnerSpacing + text_width(label), gap};
}
inline RowItem field(int width, const std::string& label, int gap = 0) {
  return RowItem{width + kInnerSpacing + text_width(label), gap};
}
inline RowItem text(const std::string& text, int gap = 0) { return RowItem{text_width(text), gap, false}; }

// Where each item of a row goes in a region `width` wide: its line (from 0) and
// its x from the region's left edge. An item stays on the line when it ends
// inside the region after the spacing and its gap, or else after the spacing
// alone; otherwise it starts the next line.
struct RowPlace {
  int line = 0;
  int x = 0;
};
inline std::vector<RowPlace> wrap_row(const std::vector<RowItem>& items, int width) {
  std::vector<RowPlace> places;
  int line = 0, end = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const RowItem& item = items[i];
    int x = 0;
    if (i > 0 && end + kSpacingX + item.width <= width) {
      x = end + kSpacingX + (end + kSpacingX + item.gap + item.width <= width ? item.gap : 0);
    } else if (i > 0) {
      ++line;
    }
    places.push_back(RowPlace{line, x});
    end = x + item.width;
  }
  return places;
}
inline int row_lines(const std::vector<RowItem>& items, int width) {
  return items.empty() ? 0 : wrap_row(items, width).back().line + 1;
}
// The height the row's lines take, each with the spacing below it.
inline int row_height(const std::vector<RowItem>& items, int width) {
  const std::vector<RowPlace> places = wrap_row(items, width);
  std::vector<bool> framed(static_cast<size_t>(row_lines(items, width)), false);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].framed) framed[static_cast<size_t>(places[i].line)] = true;
  }
  int height = 0;
  for (const bool f : framed) height += (f ? kFrameHeight : kTextHeight) + kSpacing;
  return height;
}

// The rows of the windows the tests look into, all their items shown.
inline std::vector<RowItem> node_editor_row(const std::string& project) {
  std::vector<RowItem> items;
  for (const char* label : {"SaveGraphLayout", "First", "Next", "Prev", "Add Inputs To Selection", "Organize Child",
                            "Clone", "Copy", "Paste", "Delete", "Delete With Inputs"}) {
    items.push_back(button(label));
  }
  items.push_back(text("Project:" + project));
  return items;
}
inline std::vector<RowItem> renderer_row(const std::string& layer) {
  return {text("Qualifier:0 Ctrl:0"), field(100, "BBox"),   field(100, "Main"),
          check_box("Transform World Space"), check_box("Grid"), check_box("Gizmos"),
          check_box("Zoom"),                 text("Image Buffer:" + layer, 150 + kSpacingX)};
}
// The Sequencer's two rows of controls, the second starting on a line of its
// own, as shown with no timeline row or key selected and the music not started
// (the second item of the second row is the current frame's text).
inline std::vector<RowItem> sequencer_first_row() {
  const int gap = 50 + kSpacingX;
  return {button("Save"),
          field(100, "Frame Count"),
          check_box("Export Time To Global", gap),
          check_box("Export Variables"),
          check_box("Print Debug Variables", gap),
          check_box("Auto Keyframes", gap),
          button("ResetTime"),
          text("Global Time:00000.000 [Paused]", gap)};
}
inline std::vector<RowItem> sequencer_second_row() {
  const int gap = 50 + kSpacingX, small_gap = 25 + kSpacingX;
  return {check_box("Preview Selected Project"),
          text("Current Frame:0000000 [000:00]", gap),
          button("<"),
          button(">"),
          button("Set Range Start"),
          button("Set Range End"),
          button("Set", gap),
          field(100, "Loop Start"),
          button("Set", small_gap),
          field(100, "Loop End"),
          check_box("Loop", small_gap),
          button("Start", gap),
          field(200, "Audio Track")};
}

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
  // the lines the node editor's commands take with the project of that name.
  Box canvas(const std::string& project = "opening") const {
    const Box w = window(kWindowNodeEditor);
    const int lines = row_lines(node_editor_row(project), w.w - 2 * kPadding);
    const int top = kTitleHeight + kPadding + lines * (kFrameHeight + kSpacing);
    return Box{w.x + kPadding, w.y + top, w.w - 2 * kPadding, w.h - top - kPadding};
  }
  // The node editor's command with that label as its row shows `shown` (the
  // commands it shows then, in their order, some being shown only when they
  // can act); an empty box when the label is not among them.
  Box node_editor_command(const std::vector<std::string>& shown, const std::string& label,
                          const std::string& project = "opening") const {
    const Box w = window(kWindowNodeEditor);
    std::vector<RowItem> items;
    for (const std::string& s : shown) items.push_back(button(s));
    items.push_back(text("Project:" + project));
    const std::vector<RowPlace> places = wrap_row(items, w.w - 2 * kPadding);
    for (size_t i = 0; i < shown.size(); ++i) {
      if (shown[i] != label) continue;
      return Box{w.x + kPadding + places[i].x, w.y + kTitleHeight + kPadding + places[i].line * (kFrameHeight + kSpacing),
                 items[i].width, kFrameHeight};
    }
    return Box{};
  }
  // The top-left corner of the unpanned node canvas below the row showing
  // `shown`, as canvas() for the whole row.
  Box canvas_below(const std::vector<std::string>& shown, const std::string& project = "opening") const {
    const Box w = window(kWindowNodeEditor);
    std::vector<RowItem> items;
    for (const std::string& s : shown) items.push_back(button(s));
    items.push_back(text("Project:" + project));
    const int top = kTitleHeight + kPadding + row_lines(items, w.w - 2 * kPadding) * (kFrameHeight + kSpacing);
    return Box{w.x + kPadding, w.y + top, w.w - 2 * kPadding, w.h - top - kPadding};
  }
  // The centre of the toolbox's button in that row (one button per node type,
  // top to bottom).
  Box toolbox_button(int row) const {
    const Box w = window(kWindowToolbox);
    return Box{w.x + kPadding, w.y + kTitleHeight + kPadding + (kFrameHeight + kSpacing) * row, 80, kFrameHeight};
  }
  // The Renderer's content below its row of controls (showing the layer of that
  // name), where the picture is fitted (16:9 pictures: centred, as tall as the
  // room allows).
  Box picture(float aspect = 16.0f / 9.0f, const std::string& layer = "Main Layer") const {
    const Box w = window(kWindowRenderer);
    const int top = kTitleHeight + kPadding + row_height(renderer_row(layer), w.w - 2 * kPadding);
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
    const int width = sequencer_controls().width;
    const RowPlace at = wrap_row(sequencer_second_row(), width)[1];
    const int y = kTitleHeight + kPadding + row_height(sequencer_first_row(), width) + at.line * (kFrameHeight + kSpacing);
    return Box{w.x + kPadding + at.x - 5, w.y + y - 2, 200, 26};
  }
  // The screen y of the timeline widget's top (its ruler's), below the controls.
  int sequencer_widget_top() const {
    return window(kWindowSequencer).y + kTitleHeight + kPadding + sequencer_controls().height + kSpacing;
  }
  // The timeline widget's smallest height: the ruler, three rows inside the
  // rows area's frame padding, the scroll bar and the spacing between them.
  static constexpr int kSequencerWidgetMinHeight = 20 + 3 * 20 + 2 * 3 + 14 + 2 * kSpacing;
  // The region of the Sequencer's controls: as tall as their lines where the
  // window has room for them above the timeline's smallest height; else what
  // is left (at least a line), the lines then wrapping beside a scroll bar.
  struct SequencerControls {
    int width = 0;
    int height = 0;
  };
  SequencerControls sequencer_controls() const {
    const Box w = window(kWindowSequencer);
    const int width = w.w - 2 * kPadding;
    const int needed = row_height(sequencer_first_row(), width) + row_height(sequencer_second_row(), width) - kSpacing;
    const int room = std::max(w.h - kTitleHeight - 2 * kPadding - kSpacing - kSequencerWidgetMinHeight, kFrameHeight);
    if (needed <= room) return {width, needed};
    return {width - kScrollbarSize, room};
  }
  // The Gradient Manager's "Add" button, and the middle line of a gradient's
  // row (from 0): each row is a framed child region 64 pixels tall under
  // "Add", its first line holding the name field (from the row's padding on)
  // and the Edit, Delete and Clone buttons.
  Box gradient_add() const {
    const Box w = window(kWindowGradientManager);
    return Box{w.x + kPadding, w.y + kTitleHeight + kPadding, text_width("Add") + 2 * kFramePaddingX, kFrameHeight};
  }
  int gradient_row_line_y(int row) const {
    const Box add = gradient_add();
    return add.bottom() + kSpacing + kPadding + kFrameHeight / 2 + row * (64 + kSpacing);
  }
  Box gradient_name_start(int row) const {
    return Box{gradient_add().x + kPadding, gradient_row_line_y(row) - kFrameHeight / 2, 0, kFrameHeight};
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
