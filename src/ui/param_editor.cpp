/*
 * Draws the parameter tree of a component as nested ImGui headers with a row per parameter, and
 * writes the user's edits straight into the parameters. ui_handle_cvar_tree_node walks a branch
 * and its children and hands its declared parameters to ui_handle_cvar_tree_node_cvar, which draws
 * the prefix buttons and the widget for the type. The widgets answer with a "changed" flag, and
 * that flag sets off the rest: the value is made finite, keyed if the frame has a key, and then
 * reported to the owning component. Curves go round this path, as they are edited in place and
 * report no change. The text editor link and the curve views outlive the frame in process_state.
 */
#include "ui/param_editor.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/finite_values.h"
#include "engine/graph/held_nodes.h"
#include "engine/graph/identity.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/materials.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"
#include "ui/curve_edit.h"
#include "ui/gradient_widget.h"
#include "ui/icon_glyphs.h"
#include "ui/ui_text.h"

namespace {

using Visibility = CvarVisibilityCondition::VisibilityConditionOutput;

// The position in this list is the value the combo in curve_widget stores in the curve's
// `interpolation`, so reordering the names would change what stored curves mean. The combo is also
// given the count 6 as a literal.
const char* const kInterpolationNames[6] = {"Discreete",
                                            "Linear",
                                            "Cubic",
                                            "Predefined Linear 0-1 Range",
                                            "Predefined Quadratic 0-1 Range",
                                            "Predefined Smoothstep 0-1 Range"};

// A row's label as drawn: a long name is cut for display (each row has the ID
// scope of its parameter's whole name).
std::string row_label(const Cvar& cvar) {
  return ui_text_shown(cvar.label.empty() ? cvar.name : cvar.label, kUiLabelShownBytes);
}

// A uuid of 0 means none was given yet. One is drawn from the counter when a key or the text
// editor first needs to refer to the parameter, and a uuid already there is kept.
void give_uuid(Cvar* cvar) {
  if (cvar->uuid == 0) cvar->uuid = uuid_counter_next();
}

// The keyed state of a parameter at the timeline's current frame: 0 no keys,
// 1 keys elsewhere, 2 a key on this frame.
int key_state(const Cvar* cvar, int32_t frame) {
  // A track whose last key was removed counts as unkeyed, like no track. With keys at frames 10
  // and 40, frame 40 gives 2 and frame 25 gives 1.
  const KeyframeTrack* track = keyframe_track_find(cvar);
  if (!track || track->keys.empty()) return 0;
  for (const Keyframe& key : track->keys) {
    if (key.frame == frame) return 2;
  }
  return 1;
}

// Copies all four default components whatever the type uses. A press counts as a change even when
// the value was the default already, so the owner is told and a key on this frame is written
// again.
bool reset_button(Cvar* cvar) {
  const bool pressed = ImGui::Button(kIconUndo);
  if (pressed) std::copy(cvar->default_value, cvar->default_value + 4, cvar->value);
  return pressed;
}

// Types not listed here, such as Text, Curve, Material and Button, get an empty space of the
// toggle's width in prefix_column, so that the widgets stay aligned.
bool has_prefix_toggle(int32_t type) {
  switch (type) {
    case CvarType::Float:
    case CvarType::Int:
    case CvarType::Color:
    case CvarType::Vec3:
    case CvarType::Enum:
    case CvarType::Bool:
    case CvarType::Resource:
    case CvarType::Vec2:
      return true;
    default:
      return false;
  }
}

// Expose toggle and "K" button; true when "K" was pressed.
bool prefix_column(CvarTreeNode* branch, Cvar* cvar, int on_key) {
  // The caller must have checked that `branch->owner` is set: it is used below without a test.
  if (has_prefix_toggle(cvar->type)) {
    ImGui::SetNextItemWidth(20);
    ImGui::PushStyleColor(ImGuiCol_Text, cvar->graph_exposed ? ImVec4(0.3f, 1.0f, 0.3f, 1.0f) : ImVec4(1, 1, 1, 1));
    const bool pressed = ImGui::Button(kIconCircle);
    ImGui::PopStyleColor();
    if (pressed) {
      // The flag flips before the owner is called, so the owner finds the new state in the
      // parameter.
      cvar->graph_exposed = !cvar->graph_exposed;
      branch->owner->OnCvarExposureChanged(cvar);
    }
  } else {
    ImGui::Dummy(ImVec2(20, 0));
  }
  ImGui::SameLine();
  bool key_pressed = false;
  if (cvar->keyable) {
    // Indexed by the result of key_state, so `on_key` must be 0, 1 or 2: white without keys, green
    // with keys elsewhere, orange-brown with a key on this frame.
    const ImVec4 colors[3] = {ImVec4(1, 1, 1, 1), ImVec4(0.3f, 1.0f, 0.1f, 1.0f), ImVec4(0.7f, 0.3f, 0.1f, 1.0f)};
    ImGui::PushStyleColor(ImGuiCol_Text, colors[on_key]);
    key_pressed = ImGui::Button("K");
    ImGui::PopStyleColor();
    // The keys drive the parameter only while the Sequencer exports them: with
    // the switch off its value stays what was typed, which the key's colour
    // alone would not tell.
    if (on_key != 0 && !sequencer_time().export_variables && ImGui::IsItemHovered()) {
      ui_tooltip("Keyed, but the Sequencer's \"Export Variables\" is off: the keys set nothing");
    }
  } else {
    ImGui::Dummy(ImVec2(16, 0));
  }
  // Leaves the cursor on the same line for the widget that type_widget draws next.
  ImGui::SameLine();
  return key_pressed;
}

// `enum_items` is an array of names ended by a null pointer. Without names nothing is drawn and no
// change is reported.
bool enum_widget(Cvar* cvar) {
  if (!cvar->enum_items) return false;
  int count = 0;
  while (cvar->enum_items[count]) ++count;
  if (count == 0) return false;
  // Converting NaN or infinity to an integer is undefined, so such a value is shown as item 0. The
  // clamp affects the display alone: with three items a stored 7 shows the last one and stays 7
  // until an item is picked.
  int current = std::isfinite(cvar->value[0]) ? static_cast<int>(cvar->value[0]) : 0;
  current = std::clamp(current, 0, count - 1);
  bool changed = false;
  ImGui::SetNextItemWidth(param_editor_half_width());
  if (ImGui::BeginCombo(row_label(*cvar).c_str(), cvar->enum_items[current], ImGuiComboFlags_HeightLargest)) {
    for (int i = 0; i < count; ++i) {
      // Clicking the item that is already current also counts as a change.
      if (ImGui::Selectable(cvar->enum_items[i], i == current)) {
        cvar->value[0] = static_cast<float>(i);
        changed = true;
        break;
      }
    }
    ImGui::EndCombo();
  }
  return changed;
}

// The views of the curve widgets the user zoomed or scrolled, by widget ID (the
// parameter's place in its window and tree), kept for the run: the delegate is
// made anew each frame, its view is not. A view back at the default is dropped.
struct CurveWidgetViews {
  HashMap<ImGuiID, CurveEditView> by_id;
};

// Returns false on every path, so the caller neither keys the curve nor tells the owner. For the
// same reason the finite check is made here: the caller's check runs after a reported change.
bool curve_widget(CvarTreeNode* branch, Cvar* cvar) {
  if (!cvar->curve) return false;
  ImGui::Combo("Interpolation Type", &cvar->curve->interpolation, kInterpolationNames, 6);
  // The ID is hashed with the ID stack, which holds the names of the enclosing branches and of
  // this parameter, so curves in different rows keep separate views.
  const ImGuiID id = ImGui::GetID("Curve");
  HashMap<ImGuiID, CurveEditView>& views = process_state<CurveWidgetViews>().by_id;
  const auto kept = views.find(id);
  CurveEditView view = kept != views.end() ? kept->second : CurveEditView{};
  CurveEdit delegate(cvar->curve, &view);
  if (ImCurveEdit::Edit(delegate, ImVec2(ImGui::GetContentRegionAvail().x, 100), id)) {
    cvar_curve_keep_finite(cvar, CvarTreeFindOwner(branch), FiniteSource::kEdit);
  }
  // `kept` was found before the edit and is used to erase. The map is either written or erased
  // from, not both, because an insertion could invalidate the iterator.
  if (!(view == CurveEditView{})) {
    views[id] = view;
  } else if (kept != views.end()) {
    views.erase(kept);
  }
  return false;
}

// Offers the root material and its variants. When the parameter's `root_material` is itself a
// variant, the list starts from that variant's root, so the siblings are offered too.
bool material_widget(Cvar* cvar) {
  Material* root = cvar->root_material;
  if (root && root->root) root = root->root;
  if (!root) return false;
  std::vector<Material*> items{root};
  items.insert(items.end(), root->variants.begin(), root->variants.end());
  // Item 0 is the root, and it is also what shows when the parameter's material is none of the
  // variants, a null one included.
  int current = 0;
  for (size_t i = 1; i < items.size(); ++i) {
    if (items[i] == cvar->material) current = static_cast<int>(i);
  }
  bool changed = false;
  ImGui::SetNextItemWidth(param_editor_half_width());
  if (ui_begin_combo(row_label(*cvar), items[current]->name)) {
    for (size_t i = 0; i < items.size(); ++i) {
      // Two materials may have the same name, so the index tells their entries apart.
      ImGui::PushID(static_cast<int>(i));
      if (ui_selectable(items[i]->name, static_cast<int>(i) == current)) {
        log_printf("Selected material:%d : %s", static_cast<int>(i), items[i]->name.c_str());
        cvar->material = items[i];
        changed = true;
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  return changed;
}

// The cast is unchecked: call this with records of the Gradient type. On success the cursor stays
// on the line so that the record's name follows the preview; without a gradient nothing is drawn
// and the name starts the row.
void gradient_preview(Resource* record) {
  auto* gradient_record = static_cast<GradientResource*>(record);
  if (!gradient_record->gradient) return;
  ImGradient& state = gradient_state_shown(*gradient_record->gradient);
  ImGui::BeginChild("Preview", ImVec2(100, 12), false,
                    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMouseInputs |
                        ImGuiWindowFlags_NoNav);
  // Mouse input is off for the child window around this, so a click on the preview is not caught
  // by it.
  gradient_button(&state, 100.0f);
  ImGui::EndChild();
  ImGui::SameLine();
}

bool resource_widget(Cvar* cvar) {
  if (cvar->resource_type == 0) return false;
  bool changed = false;
  ImGui::BeginGroup();
  // The name is looked up, not searched for among every record of the type: the
  // row is drawn every frame, and the records are listed only while the list is open.
  const Resource* named = cvar->text.empty() ? nullptr : registry_find(current_registry(), cvar->text);
  // A name counts as missing when no record has it or when the record found is of another type.
  // The row is then drawn red and the name is kept. This is settled before the clear button can
  // empty the text, so the style push and pop below agree.
  const bool missing = !cvar->text.empty() && !(named && named->type == cvar->resource_type);
  float width = param_editor_half_width();
  if (!cvar->text.empty()) {
    const float before = ImGui::GetCursorPosX();
    if (ImGui::Button(kIconMinusCircle)) {
      cvar->text.clear();
      changed = true;
    }
    ImGui::SameLine();
    // The combo gives up the room the clear button and its spacing took, so its right edge stays
    // in line with other rows: with 30 used of 200, it gets 170.
    width -= ImGui::GetCursorPosX() - before;
  }
  // Item 0 stands for "no resource"; items 1..n are the records.
  const std::string_view first = cvar->text.empty() ? std::string_view("<undefined>") : std::string_view(cvar->text);
  if (missing) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.8f, 0.2f, 0.2f, 1.0f));
  ImGui::SetNextItemWidth(width);
  const bool open = ui_begin_combo(row_label(*cvar), first, ImGuiComboFlags_HeightLarge);
  if (missing) ImGui::PopStyleColor();
  if (open) {
    const std::vector<Resource*> records = registry_collect_by_type(current_registry(), cvar->resource_type);
    // Items are one ahead of the records, so the record at index 3 is item 4. For a missing name
    // the search is skipped and item 0 is current.
    int current = 0;
    for (size_t i = 0; i < records.size() && !missing; ++i) {
      if (records[i]->name == cvar->text) {
        current = static_cast<int>(i) + 1;
        break;
      }
    }
    // The choice is noted here and applied after the loop, because `first` is a view into
    // `cvar->text` and must stay valid while rows are still drawn.
    int chosen = -1;
    // Only the rows in the list's view are drawn (and their gradients evaluated);
    // the current one always, so that the list opens scrolled to it.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(records.size()) + 1);
    clipper.ForceDisplayRangeByIndices(current, current + 1);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const std::string_view item = i == 0 ? first : std::string_view(records[i - 1]->name);
        ImGui::PushID(i);
        if (i >= 1 && cvar->resource_type == ResourceType::Gradient) {
          ImGui::PushID(item.data(), item.data() + item.size());
          gradient_preview(records[i - 1]);
          ImGui::PopID();
        }
        if (ui_selectable(item, i == current)) chosen = i;
        if (i == current) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
      }
    }
    // Only a choice changes the name: opening the list of a missing resource
    // keeps it.
    if (chosen >= 0) {
      if (chosen == 0) {
        cvar->text.clear();
      } else {
        cvar->text = records[chosen - 1]->name;
      }
      changed = true;
    }
    ImGui::EndCombo();
  }
  if (cvar->resource_type == ResourceType::Texture && cvar->texture_controls) {
    float remap[2] = {cvar->remap_from, cvar->remap_to};
    ImGui::SetNextItemWidth(param_editor_half_width());
    if (ImGui::DragFloat2("Remap", remap, 0.001f, -1.0f, 2.0f, "%.3f")) {
      cvar->remap_from = remap[0];
      cvar->remap_to = remap[1];
      changed = true;
    }
    ImGui::SameLine();
    bool clamp = cvar->clip_01 != 0;
    if (ImGui::Checkbox("Clamp to [0,1]", &clamp)) {
      cvar->clip_01 = clamp ? 1 : 0;
      changed = true;
    }
  }
  ImGui::EndGroup();
  return changed;
}

// The uuid is given first because the link knows its target by uuid. A parameter that is already
// the target is shown rather than opened again. Otherwise it is opened only if its uuid can be
// found in the owner's tree.
void open_in_text_editor(CvarTreeNode* branch, Cvar* cvar) {
  give_uuid(cvar);
  EngineComponent* owner = cvar_tree_node_find_listener(branch);
  const TextEditorLink& link = param_editor_text_link();
  if (!owner || !link.open) return;
  if (link.current_target && link.current_target() == cvar->uuid) {
    if (link.show) link.show();
    return;
  }
  if (CvarTreeFindByUuid(cvar->uuid, owner->GetCvarTree())) link.open(cvar->uuid, owner->id, cvar->text);
}

// The shader editor shows the text the row's field just changed, when it edits
// this parameter.
void text_edited(const Cvar* cvar) {
  // The test against 0 keeps a parameter that never got a uuid from matching a target of 0.
  const TextEditorLink& link = param_editor_text_link();
  if (cvar->uuid != 0 && link.edited && link.current_target && link.current_target() == cvar->uuid) {
    link.edited(cvar->uuid, cvar->text);
  }
}

// Returns whether the row's own field changed the text. Pressing "-> Editor" is not a change in
// itself.
bool text_widget(CvarTreeNode* branch, Cvar* cvar) {
  const std::string label = row_label(*cvar);
  bool changed = false;
  if (!cvar->opens_in_editor) {
    changed = cvar->text.edit([&](std::string& text) { return ui_input_text(label.c_str(), &text); });
  } else {
    ImGui::PushID(label.c_str());
    ui_text(label);
    ImGui::SameLine();
    if (ImGui::Button("-> Editor")) open_in_text_editor(branch, cvar);
    changed = cvar->text.edit([](std::string& text) {
      return ui_input_text_multiline("##TextEditor", &text, ImVec2(ImGui::GetWindowContentRegionMax().x - 50, 150));
    });
    ImGui::PopID();
  }
  if (changed) text_edited(cvar);
  return changed;
}

// Draws the widget for the parameter's type and returns true when the value should be treated as
// edited this frame. An unknown type draws nothing and returns false.
bool type_widget(CvarTreeNode* branch, Cvar* cvar) {
  const std::string label_text = row_label(*cvar);
  const char* label = label_text.c_str();
  // Sets both the drag speed and the range of the vector widgets: fine steps give 0.1 and limits
  // of 150 either way, otherwise 1 and 1500.
  const float step = cvar->fine_steps ? 0.1f : 1.0f;
  switch (cvar->type) {
    case CvarType::Float: {
      // Equal limits mean the parameter has no range, so it gets a plain number field without
      // slider or reset button.
      if (cvar->min == cvar->max) return ImGui::InputFloat(label, &cvar->value[0]);
      ImGui::SetNextItemWidth(param_editor_half_width());
      const std::string id = std::string("##") + label;
      bool changed = ImGui::SliderFloat(id.c_str(), &cvar->value[0], cvar->min, cvar->max, "%.5f");
      ImGui::SameLine();
      // reset_button must come first in this expression. With `changed` on the left, `||` would
      // skip the call and the button would vanish in frames where the slider moves.
      changed = reset_button(cvar) || changed;
      // Refers to the last item drawn, the reset button, so the tooltip shows what a press would
      // restore.
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%f", cvar->default_value[0]);
      ImGui::SameLine();
      ImGui::TextUnformatted(label);
      return changed;
    }
    case CvarType::Int: {
      // Shown as the integer it is read as; a stored fraction stays until an edit.
      int v = std::isfinite(cvar->value[0]) ? static_cast<int>(cvar->value[0]) : 0;
      ImGui::SetNextItemWidth(param_editor_half_width());
      // Typed digits are not reported until Enter is pressed, so the value does not pass through
      // half-typed numbers.
      const bool changed = ImGui::InputInt(label, &v, 1, 100, ImGuiInputTextFlags_EnterReturnsTrue);
      if (changed) cvar->value[0] = static_cast<float>(v);
      return changed;
    }
    case CvarType::Button: {
      const bool pressed = ImGui::Button(label);
      // Written at every draw: the value is 1 in the frame of the press and goes back to 0 the
      // next time the row is drawn. That return to 0 is not reported as a change.
      cvar->value[0] = pressed ? 1.0f : 0.0f;
      return pressed;
    }
    case CvarType::Color: {
      ImGui::SetNextItemWidth(param_editor_half_width());
      ImGuiColorEditFlags flags = ImGuiColorEditFlags_Float | ImGuiColorEditFlags_HDR;
      if (!cvar->has_alpha) flags |= ImGuiColorEditFlags_NoAlpha;
      return ImGui::ColorEdit4(label, cvar->value, flags);
    }
    case CvarType::Vec3: {
      ImGui::SetNextItemWidth(param_editor_half_width());
      const std::string id = std::string("##") + label;
      bool changed = ImGui::DragFloat3(id.c_str(), cvar->value, step, -1500.0f * step, 1500.0f * step, "%.6f");
      ImGui::SameLine();
      changed = reset_button(cvar) || changed;
      if (ImGui::IsItemHovered()) {
        const float* d = cvar->default_value;
        ImGui::SetTooltip("%f %f %f %f", d[0], d[1], d[2], d[3]);
      }
      ImGui::SameLine();
      ImGui::TextUnformatted(label);
      return changed;
    }
    case CvarType::Enum:
      return enum_widget(cvar);
    case CvarType::Curve:
      return curve_widget(branch, cvar);
    case CvarType::Material:
      return material_widget(cvar);
    case CvarType::Bool: {
      // A stored value such as 0.7 shows as ticked and stays 0.7 until the box is clicked, which
      // stores exactly 1 or 0.
      bool ticked = cvar->value[0] > 0.5f;
      const bool changed = ImGui::Checkbox(label, &ticked);
      if (changed) cvar->value[0] = ticked ? 1.0f : 0.0f;
      return changed;
    }
    case CvarType::Resource:
      return resource_widget(cvar);
    case CvarType::Vec2:
      ImGui::SetNextItemWidth(param_editor_half_width());
      return ImGui::DragFloat2(label, cvar->value, step, -1500.0f * step, 1500.0f * step, "%.6f");
    case CvarType::Text:
      return text_widget(branch, cvar);
    default:
      return false;
  }
}

}  // namespace

// Returns the one shared link by reference, so that its callbacks can be set through it. Callbacks
// may be left empty: the code above tests each one before calling it.
TextEditorLink& param_editor_text_link() { return process_state<TextEditorLink>(); }

// The width is cut to whole pixels before it is halved: 401.7 becomes 401 and gives 200.5. Needs a
// current ImGui window.
float param_editor_half_width() {
  const int right = static_cast<int>(ImGui::GetWindowContentRegionMax().x);
  return static_cast<float>(right) * 0.5f;
}

// Takes the hue of `tint` and keeps the saturation, value and alpha of `base`. A grey tint has no
// hue, so `base` comes back as it is. For example, base (0.5, 0.25, 0.25) with a pure blue tint
// gives (0.25, 0.25, 0.5).
ImVec4 tint_color_hue(const ImVec4& base, const ImVec4& tint) {
  if (tint.x == tint.y && tint.y == tint.z) return base;
  float bh = 0, bs = 0, bv = 0, th = 0, ts = 0, tv = 0;
  ImGui::ColorConvertRGBtoHSV(base.x, base.y, base.z, bh, bs, bv);
  ImGui::ColorConvertRGBtoHSV(tint.x, tint.y, tint.z, th, ts, tv);
  ImVec4 out(0, 0, 0, base.w);
  ImGui::ColorConvertHSVtoRGB(th, bs, bv, out.x, out.y, out.z);
  return out;
}

EngineComponent* cvar_tree_node_find_listener(const CvarTreeNode* branch) { return CvarTreeFindOwner(branch); }

// Draws one row and returns whether its value changed. Telling the owner is left to the caller.
// Pressing "K" alone sets a key but still returns false.
bool ui_handle_cvar_tree_node_cvar(CvarTreeNode* branch, Cvar* cvar) {
  const Visibility visibility = CvarVisibilityEvaluate(*cvar);
  if (visibility == Visibility::Hidden) return false;
  // Leaves before the ID scope and the disabled state are opened, so this early return has nothing
  // to close.
  if (cvar->display_only) {
    ImGui::Indent();
    if (!cvar->text.empty()) {
      ui_text_wrapped(cvar->text);
    } else {
      ImGui::Text("%s %.3f", row_label(*cvar).c_str(), cvar->value[0]);
    }
    ImGui::Unindent();
    return false;
  }
  ImGui::PushID(cvar->name.c_str());
  const bool disabled = visibility == Visibility::Disabled;
  if (disabled) ImGui::BeginDisabled();

  const int32_t frame = sequence_get().current_frame;
  bool key_pressed = false;
  int on_key = 0;
  // Without an owner on this very branch there are no prefix buttons and `on_key` stays 0, so
  // edits in such a row are not keyed either.
  if (branch->owner) {
    on_key = cvar->keyable ? key_state(cvar, frame) : 0;
    key_pressed = prefix_column(branch, cvar, on_key);
  }
  const bool changed = type_widget(branch, cvar);
  // A number typed past the float range (a slider's typed text is not held to
  // its range) or dragged there is stored finite, before it is keyed.
  if (changed) cvar_keep_finite(cvar, CvarTreeFindOwner(branch), FiniteSource::kEdit);
  // A curve is edited in place and never reported, so it is never keyed here.
  if (key_pressed || (on_key == 2 && changed)) {
    // The uuid must exist before the key is added, as keys need a lasting identity for the
    // parameter.
    give_uuid(cvar);
    AddKeyframe(cvar, frame, CvarTreeFindOwner(branch));
  }

  if (disabled) ImGui::EndDisabled();
  ImGui::PopID();
  return changed;
}

// Returns the parameter changed in this branch or below it, or null when none was. If several
// changed in one frame the last one drawn is returned, and the branch's own parameters are drawn
// after its children.
Cvar* ui_handle_cvar_tree_node(CvarTreeNode* branch, const CvarBranchShown* shown) {
  if (!branch || !branch->visible) return nullptr;
  // A branch without children is left out when it has no declared parameters, as its header would
  // open onto nothing. A branch with children gets its header even if those turn out empty.
  if (branch->children.empty()) {
    const bool any_declared =
        std::any_of(branch->parameters.begin(), branch->parameters.end(), [](const Cvar* c) { return !c->undeclared; });
    if (!any_declared) return nullptr;
  }
  const std::string header =
      branch->annotation.empty() ? branch->name : branch->name + " (" + branch->annotation + ")";
  // `shown` replaces the stored colour and open state for this branch alone; the recursive calls
  // below do not pass it on.
  const ImVec4 tint =
      shown ? shown->tint : ImVec4(branch->color[0], branch->color[1], branch->color[2], branch->color[3]);
  // The style colours as drawn (global alpha applied, 8 bits per channel).
  const ImVec4 header_color = ImGui::ColorConvertU32ToFloat4(ImGui::GetColorU32(ImGuiCol_Header));
  const ImVec4 active_color = ImGui::ColorConvertU32ToFloat4(ImGui::GetColorU32(ImGuiCol_HeaderActive));
  ImGui::PushStyleColor(ImGuiCol_Header, tint_color_hue(header_color, tint));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, tint_color_hue(active_color, tint));
  ImGuiTreeNodeFlags flags =
      ImGuiTreeNodeFlags_Framed | ImGuiTreeNodeFlags_AllowItemOverlap | ImGuiTreeNodeFlags_FramePadding;
  // ImGui applies this flag when it has no state yet for the node; after that its own record of
  // open or closed decides.
  if (shown ? shown->open : branch->open) flags |= ImGuiTreeNodeFlags_DefaultOpen;
  const bool open = ui_tree_node(header, flags);
  // Kept when the user opens or closes it: drawing it stores nothing.
  if (ImGui::IsItemToggledOpen()) branch->open = open;
  Cvar* result = nullptr;
  if (open) {
    ImGui::PushID(branch->name.c_str());
    ImGui::BeginGroup();
    for (CvarTreeNode* child : branch->children) {
      if (Cvar* changed = ui_handle_cvar_tree_node(child)) result = changed;
    }
    for (Cvar* cvar : branch->parameters) {
      if (cvar->undeclared) continue;
      if (ui_handle_cvar_tree_node_cvar(branch, cvar)) {
        // By now the value is finite and any key has been written, so the owner's callback sees
        // the final state. The component is marked as edited before the callback runs. Without an
        // owner the change is still returned to the caller.
        if (EngineComponent* owner = cvar_tree_node_find_listener(branch)) {
          component_edited(owner);
          owner->OnCvarChanged(cvar);
        }
        result = cvar;
      }
    }
    ImGui::PopID();
    ImGui::EndGroup();
    ImGui::TreePop();
  }
  // Takes off both header colours pushed above, and runs for closed branches too, since the pushes
  // come before the open test.
  ImGui::PopStyleColor(2);
  return result;
}
