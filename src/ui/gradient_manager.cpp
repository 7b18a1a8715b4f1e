#include "ui/gradient_manager.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/gradient_set.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/gradient.h"
#include "system/log.h"
#include "system/process_state.h"
#include "ui/gradient_widget.h"
#include "ui/icon_glyphs.h"
#include "ui/ui_text.h"

namespace {

// The first name of the pattern that neither the shown project's registry nor
// the gradient set holds. A free name is what the search looks for, not a
// failure: nothing is logged.
std::string free_name(const std::string& pattern_prefix, const std::string& suffix_format) {
  for (int n = 1;; ++n) {
    const std::string name = pattern_prefix + fmt::format(fmt::runtime(suffix_format), n);
    if (!registry_find(current_registry(), name) && !registry_find(gradient_set_owner(), name)) return name;
  }
}

void icon_tooltip(const char* text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

}  // namespace

namespace {

// A name being typed into a gradient's field: the record and the field's text.
struct NameEdit {
  GradientResource* record = nullptr;
  std::string text;
};

// The window's record and its open flag (open at start), and the gradients of
// the last bake in its order: the window bakes again only when the set differs.
// The set's rows are collected again only when the registry that owns the set
// changed, and compared with the bake only then: a frame without a change costs
// the rows in view, not the set.
struct GradientManagerModule {
  GradientManagerState state;
  bool open = true;
  NameEdit name_edit;
  std::vector<const Gradient*> baked;
  const ResourceRegistry* baked_owner = nullptr;
  uint64_t baked_generation = 0;
  // The records with a gradient, in the order of their rows, as collected from
  // the owner at that generation.
  std::vector<GradientResource*> rows;
  const ResourceRegistry* rows_owner = nullptr;
  uint64_t rows_generation = 0;
  // The row of the gradient being edited (rows.size() for none), for that gradient.
  size_t edited_row = 0;
  const Gradient* edited_row_of = nullptr;
};

GradientManagerModule& gradient_module() { return process_state<GradientManagerModule>(); }

NameEdit& name_edit() { return gradient_module().name_edit; }

// The set's records that have a gradient, in the order of their rows.
const std::vector<GradientResource*>& set_rows() {
  GradientManagerModule& m = gradient_module();
  const ResourceRegistry* owner = gradient_set_owner();
  const uint64_t generation = registry_generation(owner);
  if (owner != m.rows_owner || generation != m.rows_generation) {
    m.rows.clear();
    for (GradientResource* g : gradient_set_records()) {
      if (g->gradient) m.rows.push_back(g);
    }
    m.rows_owner = owner;
    m.rows_generation = generation;
    m.edited_row_of = nullptr;
  }
  return m.rows;
}

// The set's gradients in the order of their rows.
std::vector<Gradient*> set_gradients() {
  std::vector<Gradient*> gradients;
  for (GradientResource* g : set_rows()) gradients.push_back(g->gradient);
  return gradients;
}

}  // namespace

GradientManagerState& gradient_manager_state() { return gradient_module().state; }

void gradient_manager_finish_edit() {
  NameEdit& edit = name_edit();
  if (!edit.record) return;
  GradientResource* const record = edit.record;
  const std::string text = std::move(edit.text);
  edit = NameEdit{};
  // The record may have gone since (deleted, or the set replaced).
  const std::vector<GradientResource*> records = gradient_set_records();
  if (std::find(records.begin(), records.end(), record) == records.end()) return;
  gradient_manager_rename(record, text);
}

bool& gradient_manager_open() { return gradient_module().open; }

GradientResource* gradient_manager_add() {
  auto gradient = std::make_unique<Gradient>();
  gradient->entries.push_back(GradientEntry{1.0f, 1.0f, 1.0f, 1.0f, 0.0f});
  return gradient_set_add(free_name("Unnamed Gradient ", "{0}"), std::move(gradient));
}

GradientResource* gradient_manager_clone(const GradientResource* record) {
  if (!record || !record->gradient) return nullptr;
  auto gradient = std::make_unique<Gradient>();
  gradient->entries = record->gradient->entries;
  gradient->interpolation = record->gradient->interpolation;
  return gradient_set_add(free_name(record->name, " Clone #{0}"), std::move(gradient));
}

bool gradient_manager_rename(GradientResource* record, const std::string& name) {
  if (!record || name == record->name) return false;
  if (name.empty()) {
    LOG_WARN("Gradient <%s> keeps its name: an empty name is not allowed", record->name.c_str());
    return false;
  }
  if (!gradient_set_rename(record, name)) {
    LOG_WARN("Gradient <%s> keeps its name: <%s> is taken", record->name.c_str(), name.c_str());
    return false;
  }
  return true;
}

void gradient_manager_delete(GradientManagerState& state, GradientResource* record) {
  if (!record) return;
  if (name_edit().record == record) name_edit() = NameEdit{};
  if (state.edited_gradient == record->gradient) state.edited_gradient = nullptr;
  gradient_state_forget(record->gradient);
  gradient_set_delete(record);
}

void gradient_manager_rebake() {
  const std::vector<Gradient*> gradients = set_gradients();
  gradient_texture_update(gradients);
  GradientManagerModule& m = gradient_module();
  m.baked.assign(gradients.begin(), gradients.end());
  m.baked_owner = gradient_set_owner();
  m.baked_generation = registry_generation(m.baked_owner);
}

namespace {

constexpr float kRowHeight = 64.0f;
constexpr float kEditedRowHeight = 500.0f;

// One gradient's row: its name field, buttons, interpolation and bar (or the
// editor). True when something of the gradient changed that the texture
// holds; a deleted record goes into `deleted`.
bool gradient_row(GradientManagerState& state, GradientResource* record, float height, bool* edit_drawn,
                  std::vector<GradientResource*>* deleted) {
  Gradient* gradient = record->gradient;
  const ImGuiStyle& style = ImGui::GetStyle();
  const std::string edit_label = std::string(kIconSliders) + "##Edit";
  const std::string delete_label = std::string(kIconTrash) + "##Del";
  const std::string clone_label = std::string(kIconClone) + "##Clone";
  const auto button_width = [&style](const std::string& label) {
    return ImGui::CalcTextSize(label.c_str(), nullptr, true).x + 2.0f * style.FramePadding.x;
  };
  // Each row fills the width the window has: the name field gives the
  // buttons their room, the preview takes what the interpolation choice
  // leaves, so nothing of a row lies outside a narrow window.
  const float buttons_width =
      button_width(edit_label) + button_width(delete_label) + button_width(clone_label) + 3.0f * style.ItemSpacing.x;
  static const char* const kInterpolations[2] = {"Linear", "LABSpline"};
  const float combo_width =
      ImGui::CalcTextSize(kInterpolations[1]).x + 2.0f * style.FramePadding.x + ImGui::GetFrameHeight();

  bool changed = false;
  ImGui::PushID(record);
  ImGui::BeginChild("GradientEditor", ImVec2(0, height), true);

  // The field's text is kept as it is typed and given to the gradient when
  // the field lets go of the keyboard (Return, a click elsewhere; Escape
  // gives the old text back), when the field is no longer drawn, or at the
  // save: a name typed without Return is not lost when the program ends.
  NameEdit& typing = name_edit();
  std::string name = typing.record == record ? typing.text : record->name;
  ImGui::SetNextItemWidth(std::max(1.0f, ImGui::GetContentRegionAvail().x - buttons_width));
  const bool entered = ui_input_text("##Name", &name, ImGuiInputTextFlags_EnterReturnsTrue);
  const bool typed_on = ImGui::IsItemActive() && !entered;
  if (typed_on || entered || typing.record == record) {
    // Another field's edit ends as this one takes the keyboard.
    if (typing.record != record) gradient_manager_finish_edit();
    typing.record = record;
    typing.text = name;
    if (!typed_on) gradient_manager_finish_edit();
  }
  if (typing.record == record) *edit_drawn = true;
  ImGui::SameLine();
  const bool edit = ImGui::Button(edit_label.c_str());
  icon_tooltip("Edit");
  ImGui::SameLine();
  const bool del = ImGui::Button(delete_label.c_str());
  icon_tooltip("Delete");
  ImGui::SameLine();
  const bool clone = ImGui::Button(clone_label.c_str());
  icon_tooltip("Clone");
  if (edit) state.edited_gradient = gradient;
  if (del) {
    // Freed after the listing: nothing below may meet it again this frame.
    deleted->push_back(record);
    ImGui::EndChild();
    ImGui::PopID();
    return true;
  }
  if (clone) gradient_manager_clone(record);
  const int current = gradient->interpolation == 1 ? 1 : 0;
  ImGui::SetNextItemWidth(combo_width);
  if (ImGui::BeginCombo("##Interpolation", kInterpolations[current])) {
    for (int i = 0; i < 2; ++i) {
      if (ImGui::Selectable(kInterpolations[i], i == current)) {
        gradient->interpolation = i;
        changed = true;
      }
    }
    ImGui::EndCombo();
  } else {
    icon_tooltip("Interpolation");
  }
  // The bar follows a new interpolation at once.
  ImGradient* widget = &gradient_state_shown(*gradient);

  if (state.edited_gradient == gradient) {
    if (gradient_editor(widget)) {
      gradient->entries.clear();
      for (const auto& mark : widget->marks) {
        gradient->entries.push_back(
            GradientEntry{mark->color[0], mark->color[1], mark->color[2], 1.0f, mark->position});
      }
      changed = true;
    }
  } else {
    ImGui::SameLine();
    if (gradient_button(widget, std::max(1.0f, ImGui::GetContentRegionAvail().x))) state.edited_gradient = gradient;
  }
  ImGui::EndChild();
  ImGui::PopID();
  return changed;
}

}  // namespace

void ui_gradient_manager_window(GradientManagerState& state) {
  // A free window (no docking): a click brings it to the front like any other.
  ImGui::Begin("Gradient Manager", &gradient_manager_open(),
               ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavFocus);
  ImGui::BeginChild("Gradients", ImVec2(0, 0), false);
  if (ImGui::Button("Add")) gradient_manager_add();

  // Only the rows in view are drawn (each row's widgets, its name's field and
  // its bar cost their time every frame); the rows above and below are space.
  // Every row is kRowHeight high but the edited one, so the rows in view are
  // found from the scroll, not by passing over the rows before them.
  GradientManagerModule& m = gradient_module();
  const std::vector<GradientResource*>& rows = set_rows();
  if (m.edited_row_of != state.edited_gradient || !state.edited_gradient) {
    m.edited_row_of = state.edited_gradient;
    m.edited_row = rows.size();
    for (size_t i = 0; state.edited_gradient && i < rows.size(); ++i) {
      if (rows[i]->gradient == state.edited_gradient) {
        m.edited_row = i;
        break;
      }
    }
  }
  const size_t edited = m.edited_row;
  const double spacing = ImGui::GetStyle().ItemSpacing.y;
  const double pitch = kRowHeight + spacing;
  const double taller = kEditedRowHeight - kRowHeight;
  const auto top_of = [&](size_t i) {
    return static_cast<double>(i) * pitch + (i > edited && edited < rows.size() ? taller : 0.0);
  };
  const auto height_of = [&](size_t i) { return i == edited ? kEditedRowHeight : kRowHeight; };
  const double list_top = ImGui::GetCursorScreenPos().y;
  const double view_top = ImGui::GetWindowPos().y - list_top;
  const double view_bottom = view_top + ImGui::GetWindowHeight();
  // No row before this one reaches the view: each ends at most one edited row's
  // height below i rows' pitch.
  size_t first =
      view_top > 2.0 * kEditedRowHeight ? static_cast<size_t>((view_top - 2.0 * kEditedRowHeight) / pitch) : 0;
  first = std::min(first, rows.size());
  while (first < rows.size() && top_of(first) + height_of(first) < view_top) ++first;
  const auto space = [spacing](double height) {
    if (height > spacing) ImGui::Dummy(ImVec2(0.0f, static_cast<float>(height - spacing)));
  };
  space(top_of(first));
  bool rebake = false;
  bool edit_drawn = false;
  std::vector<GradientResource*> deleted;
  size_t row = first;
  for (; row < rows.size() && top_of(row) <= view_bottom; ++row) {
    rebake = gradient_row(state, rows[row], height_of(row), &edit_drawn, &deleted) || rebake;
  }
  space(top_of(rows.size()) - top_of(row));
  ImGui::EndChild();
  ImGui::End();

  // A field no longer drawn has let go of the keyboard.
  if (!edit_drawn) gradient_manager_finish_edit();
  for (GradientResource* record : deleted) gradient_manager_delete(state, record);
  // The texture holds the set as it was last baked: a gradient added, cloned,
  // deleted or renamed (the rows follow the names) since, from this window or
  // elsewhere, changes the owner's registry and then perhaps the list; an edit or
  // a new interpolation is said by its row.
  const ResourceRegistry* owner = gradient_set_owner();
  if (!rebake && (owner != m.baked_owner || registry_generation(owner) != m.baked_generation)) {
    const std::vector<Gradient*> gradients = set_gradients();
    rebake = !std::equal(gradients.begin(), gradients.end(), m.baked.begin(), m.baked.end());
    m.baked_owner = owner;
    m.baked_generation = registry_generation(owner);
  }
  if (rebake) gradient_manager_rebake();
}
