/*
 * Keeps one window's edits, the evaluation and the clock in a fixed order for each UI frame.
 * SequencerWindow rebuilds the rows for the rendered project, lets the controls edit the sequence,
 * evaluates the keyed parameters, then rebuilds again before the widget draws and edits rows and
 * selection. What changed is settled afterwards: a selection in another project is followed, a
 * moved frame is sought once, the project under the frame becomes current and key jumps run. The
 * clock step comes last, whether or not anything was drawn. Both parts share the one Sequence, and
 * the button actions are separate functions that check the selection themselves.
 */
#include "ui/timeline_window.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/project.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_file.h"
#include "sequencer/sequencer_time.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/timer.h"
#include "ui/key_presses.h"
#include "ui/timeline_widget.h"
#include "ui/ui_text.h"
#include "ui/wrapping_row.h"

namespace {

// Start value of the key search, positive when looking for the smallest later frame and negative
// for the largest earlier one, so the first candidate replaces it. If it is still there at the
// end, no key was found.
constexpr int32_t kNoTarget = 99999999;

// The Sequencer window's open flag (shown at start), and the height its
// controls took in the last frame.
struct SequencerWindowState {
  bool visible = true;
  // Zero until the controls have been measured once; the child then gets all the room there is.
  float controls_height = 0.0f;
};

// Both ends belong to the range: {0, 3000} holds frames 0 and 3000 but not 3001. An item without
// ranges holds no frame.
bool in_range(const SequenceItem& item, int32_t frame) {
  return std::any_of(item.ranges.begin(), item.ranges.end(),
                     [&](const FrameRange& r) { return r.start <= frame && frame <= r.end; });
}

// The flag is overwritten at each visited parameter, so the result relies on the visit ending as
// soon as the callback returns true.
bool has_active_keyed_parameter(EngineComponent* component) {
  bool found = false;
  CvarTreeVisit(component->GetCvarTree(), [&](Cvar* cvar) {
    const KeyframeTrack* track = keyframe_track_find(cvar);
    found = track && !track->keys.empty() && track->active;
    return found;
  });
  return found;
}

// After the widget: a selection that moved to another project's row (or a first
// selection) shows that project's keyed components and selects its row.
void follow_new_selection(Sequence& s, int previous_row) {
  // A negative row means nothing is selected, and an unchanged row needs no rebuild.
  if (s.selected_row < 0 || s.selected_row == previous_row) {
    return;
  }
  const SequenceItem* now = s.row(s.selected_row);
  const SequenceItem* before = s.row(previous_row);
  if (!now || !now->project || (before && before->project == now->project)) {
    return;
  }
  // Taken out before the rebuild, which may replace the rows that `now` and `before` point to.
  Project* project = now->project;
  RebuildRows(s, project);
  // Row numbers from before the rebuild no longer apply, so the project's first row is looked up
  // again.
  for (int r = 0; r < s.GetItemCount(); ++r) {
    if (s.row(r)->project == project) {
      s.selected_row = r;
      break;
    }
  }
}

// The first listed project whose ranges hold the current frame becomes current.
void make_active_project_current(Sequence& s) {
  // List order decides where the ranges of two projects overlap. When no range holds the frame,
  // the current project stays as it is.
  for (Project* project : project_list()) {
    if (in_range(*Sequencer::GetSequenceItemForProject(s, project), s.current_frame)) {
      project_set_current(project);
      return;
    }
  }
}

// The controls wrap onto further lines in a narrow window, so none is cut off.
// A gap sets groups apart where the line has room for it. Texts that change
// every frame take the room of their widest form, so the lines do not re-wrap
// as the numbers grow.
void controls(Sequence& s) {
  SequencerTime& t = sequencer_time();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The style's spacing is added to the fixed gap: with a spacing of 8 pixels the gaps are 58 and
  // 33.
  const float gap = 50.0f + spacing, small_gap = 25.0f + spacing;
  if (ImGui::Button("Save")) {
    timeline_save_all(s);
  }
  // The width is given before the item is drawn, so it must describe the very item that follows;
  // change the label or width in both places together.
  row_next(row_field_width(100.0f, "Frame Count"));
  ImGui::PushItemWidth(100);
  ImGui::InputInt("Frame Count", &s.frame_max, 1, 100);
  ImGui::PopItemWidth();
  row_next(row_checkbox_width("Export Time To Global"), gap);
  ImGui::Checkbox("Export Time To Global", &s.export_time_to_global);
  row_next(row_checkbox_width("Export Variables"));
  ImGui::Checkbox("Export Variables", &t.export_variables);
  row_next(row_checkbox_width("Print Debug Variables"), gap);
  ImGui::Checkbox("Print Debug Variables", &s.print_debug_variables);
  row_next(row_checkbox_width("Auto Keyframes"), gap);
  ImGui::Checkbox("Auto Keyframes", &t.auto_keyframes);
  row_next(row_button_width("ResetTime"));
  if (ImGui::Button("ResetTime")) {
    System::Timer::timerReset();
  }
  row_next(row_text_width("Global Time:00000.000 [Paused]"), gap);
  ImGui::Text("Global Time:%.3f %s", System::Timer::timerGetFrameTime(1.0f),
              System::Timer::frame_clock().paused ? "[Paused]" : "");

  // No row_next before this one: the checkbox starts a new line whatever the window's width.
  ImGui::Checkbox("Preview Selected Project", &t.preview_selected_project);
  if (const SequenceItem* item = s.row(s.selected_row)) {
    // Cut to the controls' width, so the note of a long name's length stays in view.
    const std::string project = ui_text_shown_between("[", item->project ? std::string_view(item->project->name) : "",
                                                      "]", UiFitWidth{row_line_width()});
    row_next(ui_text_size(project).x);
    ui_text(project);
    row_next(row_button_width("Add Range"), gap);
    if (ImGui::Button("Add Range")) {
      timeline_add_range(s);
    }
    // The ranges are counted on the project's item, not on the selected row. With a single range
    // the button is left out, matching the rule in timeline_delete_range.
    if (item->project && s.selected_range >= 0 && FindOrAddProjectItem(s, item->project)->ranges.size() > 1) {
      row_next(row_button_width("Delete Range"));
      if (ImGui::Button("Delete Range")) {
        timeline_delete_range(s);
      }
    }
  }
  // Whole seconds, rounded down: at 100 frames per second frame 12345 gives 123 seconds, shown as
  // [2:03].
  const int seconds = s.current_frame / s.frames_per_second;
  row_next(row_text_width("Current Frame:0000000 [000:00]"), gap);
  ImGui::Text("Current Frame:%d [%d:%02d]", s.current_frame, seconds / 60, seconds % 60);
  row_next(row_button_width("<"));
  if (ImGui::Button("<")) {
    timeline_step_frame(s, -1);
  }
  row_next(row_button_width(">"));
  if (ImGui::Button(">")) {
    timeline_step_frame(s, 1);
  }
  // The check also guards front(), which must not be called on an empty list. The first key in the
  // list is used, not the nearest one.
  if (!s.selected_keys.empty()) {
    row_next(row_button_width("SnapToSeleced"));
    if (ImGui::Button("SnapToSeleced")) {
      s.current_frame = s.selected_keys.front().frame;
    }
  }
  row_next(row_button_width("Set Range Start"));
  // Both results are stored before they are tested, so a press on the first button does not keep
  // the second from being drawn.
  const bool set_start = ImGui::Button("Set Range Start");
  row_next(row_button_width("Set Range End"));
  const bool set_end = ImGui::Button("Set Range End");
  if (set_start || set_end) {
    SequenceItem* item = FindOrAddProjectItem(s, rendered_project());
    // The index was chosen in the widget and is checked against this item's own ranges before it
    // is used.
    if (s.selected_range >= 0 && s.selected_range < static_cast<int>(item->ranges.size())) {
      (set_start ? item->ranges[s.selected_range].start : item->ranges[s.selected_range].end) = s.current_frame;
    }
  }
  // ImGui shows the text before ## but builds the id from all of it, which keeps the two "Set"
  // buttons apart.
  row_next(row_button_width("Set##LoopStart"), gap);
  if (ImGui::Button("Set##LoopStart")) {
    s.loop_start = s.current_frame;
  }
  ImGui::PushItemWidth(100);
  row_next(row_field_width(100.0f, "Loop Start"));
  ImGui::InputInt("Loop Start", &s.loop_start, 1, 100);
  row_next(row_button_width("Set##LoopEnd"), small_gap);
  if (ImGui::Button("Set##LoopEnd")) {
    s.loop_end = s.current_frame;
  }
  row_next(row_field_width(100.0f, "Loop End"));
  ImGui::InputInt("Loop End", &s.loop_end, 1, 100);
  ImGui::PopItemWidth();
  row_next(row_checkbox_width("Loop"), small_gap);
  ImGui::Checkbox("Loop", &s.loop_enabled);
  const bool start = sequencer_start_offered();
  if (start) {
    row_next(row_button_width("Start"), gap);
    if (ImGui::Button("Start")) {
      StartAudio();
    }
  }
  // At least 200 pixels, growing with the name: a name 250 pixels wide gets a field of 266.
  const float track_width = std::max(200.0f, ui_text_size(t.audio_track_name, -1.0f, kUiLabelShownBytes).x + 16);
  // The wide gap goes before the first item of the audio group, which is the Start button when it
  // is offered and this field otherwise.
  row_next(row_field_width(track_width, "Audio Track"), start ? 0.0f : gap);
  ImGui::PushItemWidth(track_width);
  ui_input_text("Audio Track", &t.audio_track_name);
  ImGui::PopItemWidth();
  if (t.stream_playing) {
    row_next(row_button_width("Pause/Resume"));
    if (ImGui::Button("Pause/Resume")) {
      sequencer_toggle_music_pause();
    }
    row_next(row_checkbox_width("Sync To Audio"));
    ImGui::Checkbox("Sync To Audio", &t.sync_to_audio);
    const double position = sequencer_music_seconds() + 0.005;
    row_next(row_text_width("Audio Position: 000 : 00.000"), gap);
    // Minutes are cut to a whole number and the rest stays as seconds: a position of 75.25 shows
    // as 1 : 15.250.
    ImGui::Text("Audio Position: %d : %02.03f", static_cast<int>(position / 60.0), std::fmod(position, 60.0));
  }
}

}  // namespace

// Returns the stored flag itself, so a caller's write and the window's own close button act on the
// same value.
bool& sequencer_window_visible() { return process_state<SequencerWindowState>().visible; }

void timeline_step_frame(Sequence& s, int delta) {
  // Added in 64 bits, so a step past INT32_MAX is clamped instead of overflowing. The seek is left
  // to SequencerWindow, which compares the frame with the one it started from.
  const int64_t frame = static_cast<int64_t>(s.current_frame) + delta;
  s.current_frame = static_cast<int32_t>(std::clamp<int64_t>(frame, 0, INT32_MAX));
}

bool timeline_add_range(Sequence& s) {
  const SequenceItem* row = s.row(s.selected_row);
  if (!row || !row->project) {
    return false;
  }
  SequenceItem* item = FindOrAddProjectItem(s, row->project);
  // An index outside this item's ranges counts as no selection and gives the default range.
  if (s.selected_range < 0 || s.selected_range >= static_cast<int>(item->ranges.size())) {
    item->ranges.push_back({0, 3000});
    return true;
  }
  // A copy, because push_back may move the vector's elements. A selected {200, 500} appends {600,
  // 900}; the selection stays on the old range.
  const FrameRange r = item->ranges[s.selected_range];
  const int64_t start = static_cast<int64_t>(r.end) + 100;
  const int64_t end = start + (static_cast<int64_t>(r.end) - r.start);
  // The sums are made in 64 bits and clamped here, so ranges near the 32-bit limits do not wrap
  // around.
  auto narrow = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  item->ranges.push_back({narrow(start), narrow(end)});
  return true;
}

bool timeline_delete_range(Sequence& s) {
  const SequenceItem* row = s.row(s.selected_row);
  if (!row || !row->project) {
    return false;
  }
  SequenceItem* item = FindOrAddProjectItem(s, row->project);
  if (item->ranges.size() < 2 || s.selected_range < 0 || s.selected_range >= static_cast<int>(item->ranges.size())) {
    return false;
  }
  // Later ranges move down by one index, so the old selection would name a different range or
  // none.
  item->ranges.erase(item->ranges.begin() + s.selected_range);
  s.selected_range = 0;
  return true;
}

bool timeline_save_all(Sequence& s) {
  // Remembered before the loop makes other projects current, so that project and rows can be put
  // back at the end.
  Project* const previous = rendered_project();
  bool ok = true;
  for (Project* project : project_list()) {
    // Save is given nothing but a path, so the project to write is chosen by making it current and
    // rebuilding its rows first.
    project_set_current(project);
    RebuildRows(s, project);
    const std::string path = dataGetFullPath(fmt::format("{0}/sequencer.json", project->path));
    if (!SequencerManager::Save(path)) {
      LOG_ERROR("Timeline of project <%s> not saved to %s", project->name.c_str(), path.c_str());
      // A failed write is remembered but does not keep the remaining projects from being saved.
      ok = false;
    }
  }
  project_set_current(previous);
  RebuildRows(s, previous);
  return ok;
}

int32_t timeline_key_jump_target(const Sequence& s, bool forwards) {
  std::vector<EngineComponent*> searched;
  const SequenceItem* row = s.row(s.selected_row);
  if (row && row->component) {
    // A selected component is searched alone, and without the test for an active parameter that
    // the project-wide search applies.
    searched.push_back(row->component);
  } else if (Project* project = rendered_project(); project && project->components) {
    for (EngineComponent* component : keyed_components(project)) {
      if (component && has_active_keyed_parameter(component)) {
        searched.push_back(component);
      }
    }
  }
  int32_t target = forwards ? kNoTarget : -kNoTarget;
  for (EngineComponent* component : searched) {
    CvarTreeVisit(component->GetCvarTree(), [&](Cvar* cvar) {
      const KeyframeTrack* track = keyframe_track_find(cvar);
      if (!track) {
        return false;
      }
      // The nearest key past the current frame (never below frame 0) in that
      // direction, found by the track's order.
      const std::vector<Keyframe>& keys = track->keys;
      // Binary search for the first key at or after `frame`; it needs the keys sorted by frame.
      // With keys at 10, 20 and 30 and the current frame at 20, forwards searches from 21 and
      // finds 30, while backwards searches from 20 and takes the key before it, 10.
      auto first_from = [&](int64_t frame) {
        return std::partition_point(keys.begin(), keys.end(),
                                    [&](const Keyframe& k) { return static_cast<int64_t>(k.frame) < frame; });
      };
      if (forwards) {
        const auto it = first_from(std::max<int64_t>(static_cast<int64_t>(s.current_frame) + 1, 0));
        if (it != keys.end() && it->frame < target) {
          target = it->frame;
        }
      } else {
        const auto it = first_from(s.current_frame);
        // If the nearest earlier key lies below 0, all keys before it do too, so the track has no
        // target in this direction.
        if (it != keys.begin() && std::prev(it)->frame >= 0 && target < std::prev(it)->frame) {
          target = std::prev(it)->frame;
        }
      }
      // False keeps the visit going, since a later parameter may have a nearer key.
      return false;
    });
  }
  return std::abs(target) == kNoTarget ? -1 : target;
}

int32_t SequencerWindow() {
  Sequence& s = sequence_get();
  RebuildRows(s, rendered_project());
  // Its first-use place and size come from the editor frame's layout.
  bool& visible = sequencer_window_visible();
  // Kept apart from the flag because Begin clears the flag when the window is closed, while End is
  // still owed for that Begin.
  const bool begun = visible;
  const bool drawn = begun && ImGui::Begin("Sequencer", &visible);
  if (drawn) {
    // Compared after the widget, so a change from the controls or from scrubbing leads to a single
    // seek.
    const int32_t frame_before = s.current_frame;
    // The controls take the height they need (as in the last frame) where the
    // window has it; in a short window the timeline's rows come first and the
    // controls scroll in what is left, at least one line.
    const ImGuiStyle& style = ImGui::GetStyle();
    float& needed = process_state<SequencerWindowState>().controls_height;
    // What is left after the widget's smallest height: with 300 pixels available, a spacing of 4
    // and a widget minimum of 120, the controls may take 176.
    const float room = std::max(ImGui::GetContentRegionAvail().y - style.ItemSpacing.y - timeline::widget_min_height(),
                                ImGui::GetFrameHeight());
    ImGui::BeginChild("Controls", ImVec2(0, needed > 0.0f ? std::min(needed, room) : room));
    controls(s);
    // Read before EndChild, while the cursor still belongs to the child. It stands one item
    // spacing below the last control, and scrolling does not change it.
    needed = ImGui::GetCursorPosY() - style.ItemSpacing.y;
    ImGui::EndChild();
    // Evaluated at the middle of the frame, 10.5 for frame 10, after the controls so that their
    // edits already count.
    EvaluateSequence(static_cast<double>(s.current_frame) + 0.5);

    const int previous_row = s.selected_row;
    // The controls may have added or deleted ranges or saved all projects, so the rows are brought
    // up to date before the widget reads them.
    RebuildRows(s, rendered_project());
    int selected[2] = {s.selected_row, s.selected_range};
    timeline_widget_draw(s, &s.current_frame, &s.expanded, selected, &s.first_visible_frame, &s.frame_pixel_width);
    // The item rectangle is that of the last item submitted, so this must stay directly after the
    // widget call.
    const bool widget_hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) &&
                                ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    s.selected_row = selected[0];
    s.selected_range = selected[1];
    follow_new_selection(s, previous_row);

    if (s.current_frame != frame_before) {
      s.SeekToFrame(s.current_frame);
    }

    make_active_project_current(s);
    ImGuiIO& io = ImGui::GetIO();
    // A selected key counts as a selection too: the jump then runs over the
    // project's keyed components, as from its row.
    const bool selection = s.selected_row >= 0 || !s.selected_keys.empty();
    if (selection && widget_hovered && io.KeyCtrl) {
      io.WantTextInput = true;
      // One jump for each press and repeat in the frame (a held arrow's
      // repeats come a frame's worth at a time).
      const int left = ui_key_presses(ImGui::GetKeyIndex(ImGuiKey_LeftArrow));
      const int right = ui_key_presses(ImGui::GetKeyIndex(ImGuiKey_RightArrow));
      // The first `left` rounds go backwards and the rest forwards: two left and one right presses
      // give back, back, forward. The next round starts from the frame that SeekToFrame set.
      for (int n = 0; n < left + right; ++n) {
        const int32_t target = timeline_key_jump_target(s, n >= left);
        if (target >= 0) {
          s.SeekToFrame(target);
        }
      }
    }
  }
  // ImGui wants End for each Begin, also when Begin returned false for a collapsed window.
  if (begun) {
    ImGui::End();
  }
  // The current frame follows the music or the clock also while the window is
  // collapsed or hidden.
  return SequencerClockStep();
}
