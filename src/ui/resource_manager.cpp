#include "ui/resource_manager.h"

#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"
#include "ui/draw_texture.h"
#include "ui/editor_save.h"
#include "ui/kept_rows.h"
#include "ui/path_prompt.h"
#include "ui/resource_actions.h"
#include "ui/ui_text.h"
#include "ui/wrapping_row.h"

namespace {

constexpr float kPreviewHeight = 64.0f;

// The records of one kind in the shown registry, collected again only when the
// registry changed (or another is shown), with the heights of their rows.
struct RecordRows {
  const ResourceRegistry* registry = nullptr;
  uint64_t generation = 0;
  std::vector<Resource*> records;
  KeptRows rows;
};

// The window's lists: objects, scene files, environment maps, images.
struct ResourceManagerLists {
  RecordRows objects;
  RecordRows scenes;
  RecordRows envmaps;
  RecordRows images;
};

ResourceManagerLists& resource_lists() { return process_state<ResourceManagerLists>(); }

// The kind's records of the current registry, in name order.
const std::vector<Resource*>& records_of(RecordRows& list, int32_t type) {
  const ResourceRegistry* registry = current_registry();
  const uint64_t generation = registry_generation(registry);
  if (list.registry != registry || list.generation != generation) {
    list.registry = registry;
    list.generation = generation;
    list.records = registry_collect_by_type(registry, type);
    kept_rows_reset(list.rows);
  }
  return list.records;
}

// The window's scrolled region, in screen y: what can be seen of the list.
void view_of_window(float* top, float* bottom) {
  *top = ImGui::GetWindowPos().y;
  *bottom = *top + ImGui::GetWindowHeight();
}

// Draws the rows of the list that are in view, one under another, each by
// `draw(index)`, with the space of those out of view above and below them.
template <typename Draw>
void draw_rows_in_view(RecordRows& list, Draw&& draw) {
  float view_top = 0.0f, view_bottom = 0.0f;
  view_of_window(&view_top, &view_bottom);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const KeptRowSpan span = kept_rows_in_view(list.rows, list.records.size(), ImGui::GetCursorScreenPos().y, view_top,
                                             view_bottom, ImGui::GetFrameHeightWithSpacing());
  if (span.above > spacing) ImGui::Dummy(ImVec2(0.0f, span.above - spacing));
  for (size_t i = span.first; i < span.last; ++i) {
    const float top = ImGui::GetCursorPosY();
    draw(i);
    kept_rows_drawn(list.rows, i, ImGui::GetCursorPosY() - top);
  }
  if (span.below > spacing) ImGui::Dummy(ImVec2(0.0f, span.below - spacing));
}

// Texture coordinates of a preview: the first row at the top either way.
void preview_uvs(const Texture* texture, ImVec2* uv_min, ImVec2* uv_max) {
  const bool top_first = texture->rows_top_first != 0;
  *uv_min = top_first ? ImVec2(0, 0) : ImVec2(0, 1);
  *uv_max = top_first ? ImVec2(1, 1) : ImVec2(1, 0);
}

// A reserved item of the preview's size at the cursor with the texture over it;
// with `alpha_beside`, the texture's alpha 10 pixels to the right of it.
void preview(Texture* texture, bool alpha_beside) {
  const ImVec2 size = resource_preview_size(texture->width, texture->height);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImVec2 uv_min, uv_max;
  preview_uvs(texture, &uv_min, &uv_max);
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  DrawTextureImage(draw_list, texture, min, max, uv_min, uv_max);
  if (alpha_beside) {
    const ImVec2 alpha_min(max.x + 10.0f, min.y);
    DrawTextureImageAlpha(draw_list, texture, alpha_min, ImVec2(alpha_min.x + size.x, max.y), uv_min, uv_max);
  }
}

void object_row(ObjectResource* record) {
  ImGui::PushID(record);
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  const Object* first = record->objects.empty() ? nullptr : record->objects.front();
  const GeometryInformation* geometry = first ? first->geometry : nullptr;
  if (geometry) {
    ui_text(record->name);
    ImGui::TableNextColumn();
    ImGui::Text("%7d", static_cast<int>(geometry_triangle_count(geometry)));
    ImGui::TableNextColumn();
    ImGui::Text("%7d", static_cast<int>(geometry->vertex_count));
    ImGui::TableNextColumn();
    ImGui::Text("%3d", static_cast<int>(geometry->surfaces.size()));
    ImGui::TableNextColumn();
    ImGui::Text("%3d", static_cast<int>(record->objects.size()));
  } else {
    ui_text(ui_text_shown_between("", record->name, " (Failed to load)", kUiLabelShownBytes), kUiLabelShownBytes);
  }
  ImGui::TableSetColumnIndex(5);
  if (ImGui::Button("Del")) registry_remove_resource(record);
  ImGui::PopID();
}

void objects_table() {
  if (!ImGui::CollapsingHeader("Objects")) return;
  if (!ImGui::BeginTable("Objects", 6, ImGuiTableFlags_RowBg)) return;
  ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_WidthStretch, 100);
  ImGui::TableSetupColumn("Faces", ImGuiTableColumnFlags_WidthStretch, 15);
  ImGui::TableSetupColumn("Vectices", ImGuiTableColumnFlags_WidthStretch, 15);
  ImGui::TableSetupColumn("Surfaces", ImGuiTableColumnFlags_WidthStretch, 5);
  ImGui::TableSetupColumn("LODs", ImGuiTableColumnFlags_WidthStretch, 5);
  ImGui::TableSetupColumn("##Act", ImGuiTableColumnFlags_WidthFixed, 0);
  ImGui::TableHeadersRow();
  // A row is one line: the clipper draws those in view.
  const std::vector<Resource*>& records = records_of(resource_lists().objects, ResourceType::Object);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(records.size()));
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      object_row(static_cast<ObjectResource*>(records[static_cast<size_t>(row)]));
    }
  }
  ImGui::EndTable();
}

// A text that starts the next line when it does not fit after the item before,
// and wraps where it is longer than the line.
void row_text(const std::string& text) {
  row_next(ui_text_size(text).x);
  ui_text_wrapped(text);
}

// One scene's row; its height is what it took, from the top of its first cell to
// the bottom of the lowest item of its cells.
float scene_row(SceneUriResource* record, size_t index) {
  ImGui::PushID(record);
  ImGui::TableNextRow();
  // Rows out of view are not drawn: each row takes the colour of its place.
  ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0,
                         ImGui::GetColorU32(index % 2 ? ImGuiCol_TableRowBgAlt : ImGuiCol_TableRowBg));
  ImGui::TableNextColumn();
  const float padding = ImGui::GetStyle().CellPadding.y;
  const float top = ImGui::GetCursorScreenPos().y - padding;
  ImGui::Checkbox("##Auto", &record->load_on_startup);
  ImGui::SameLine();
  // The record stays listed for the run; the next save leaves it out.
  if (ImGui::Button("Del")) record->path.clear();
  float bottom = ImGui::GetItemRectMax().y;
  ImGui::TableNextColumn();
  ui_text_wrapped(record->path);
  // A copy: an action may change the record.
  const std::string path = record->path;
  if (ImGui::Button("Add")) resource_scene_add(path);
  row_next(row_button_width("Load Resources"));
  if (ImGui::Button("Load Resources")) gltf_import_file(path);
  row_next(row_button_width("Reload Objects"));
  if (ImGui::Button("Reload Objects")) gltf_reload_objects(path);
  row_next(row_button_width("Open Folder"));
  if (ImGui::Button("Open Folder")) resource_open_folder(path);
  bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  ImGui::PopID();
  return bottom + padding - top;
}

// The window sits in a narrow column: the first column is as wide as its check
// box and button (its header is cut, not the buttons), and a scene's actions
// wrap below its path. Only the rows in view are drawn: a row's height depends
// on its path and the window's width, so each is kept as it was last drawn.
void scenes_table() {
  if (!ImGui::CollapsingHeader("Scenes", ImGuiTreeNodeFlags_DefaultOpen)) return;
  if (!ImGui::BeginTable("Scenes", 2, ImGuiTableFlags_RowBg)) return;
  ImGui::TableSetupColumn("Load On Startup", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoHeaderWidth);
  ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_WidthStretch, 100);
  ImGui::TableHeadersRow();
  RecordRows& list = resource_lists().scenes;
  const std::vector<Resource*>& records = records_of(list, ResourceType::SceneReference);
  float view_top = 0.0f, view_bottom = 0.0f;
  view_of_window(&view_top, &view_bottom);
  // The rows start where the header row ends (its height is fixed, so its
  // bottom is known before its last cell ends).
  const float list_top = ImGui::GetCurrentTable()->RowPosY2;
  const KeptRowSpan span = kept_rows_in_view(list.rows, records.size(), list_top, view_top, view_bottom,
                                             2.0f * ImGui::GetFrameHeightWithSpacing());
  // The rows out of view are one empty row each side, as high as they are.
  const auto space = [](float height) {
    if (height <= 0.0f) return;
    ImGui::TableNextRow(ImGuiTableRowFlags_None, height);
    ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, 0);
  };
  space(span.above);
  for (size_t i = span.first; i < span.last; ++i) {
    kept_rows_drawn(list.rows, i, scene_row(static_cast<SceneUriResource*>(records[i]), i));
  }
  space(span.below);
  ImGui::EndTable();
}

void envmaps_list() {
  // The hint on a line of its own, which wraps: the header's label would be cut.
  if (!ImGui::CollapsingHeader("Enviroment maps##Envmaps", ImGuiTreeNodeFlags_DefaultOpen)) return;
  ImGui::TextWrapped("[Drop .HDR file to add]");
  RecordRows& list = resource_lists().envmaps;
  const std::vector<Resource*>& records = records_of(list, ResourceType::EnvironmentMap);
  draw_rows_in_view(list, [&records](size_t i) {
    auto* record = static_cast<EnvmapResource*>(records[i]);
    ImGui::PushID(record);
    if (ImGui::Button("Del")) {
      registry_remove_resource(record);
    } else {
      row_text(record->name);
      Texture* thumbnail = record->thumbnail;
      if (thumbnail && !GFXAPI::imgIsImageTypeInteger(thumbnail->image_type)) preview(thumbnail, false);
    }
    ImGui::PopID();
  });
}

}  // namespace

void resource_manager_replace_prompt(TextureResource* record) {
  Project* const project = rendered_project();
  const std::string initial = dataGetFullPath(record->path);
  path_prompt_open("Replace Image", initial, [project, record](const std::string& path) {
    const std::vector<Project*>& projects = project_list();
    if (!project || std::find(projects.begin(), projects.end(), project) == projects.end()) {
      LOG_ERROR("The project of image <%s> is gone; <%s> is not loaded", record->name.c_str(), path.c_str());
      return;
    }
    Project* const previous = rendered_project();
    project_set_current(project);
    resource_image_replace(record, path);
    project_set_current(previous);
  });
}

namespace {

void images_table() {
  if (!ImGui::CollapsingHeader("Images##Images", ImGuiTreeNodeFlags_DefaultOpen)) return;
  ImGui::TextWrapped("[Drop .PNG file to add]");
  if (!ImGui::BeginTable("Images", 1, ImGuiTableFlags_RowBg)) return;
  ImGui::TableSetupColumn("##Image", ImGuiTableColumnFlags_WidthStretch, 100);
  ImGui::TableHeadersRow();
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  // Every image is a block of its own under the one before, in the one cell:
  // only the blocks in view are drawn.
  RecordRows& list = resource_lists().images;
  const std::vector<Resource*>& records = records_of(list, ResourceType::Texture);
  draw_rows_in_view(list, [&records](size_t i) {
    auto* record = static_cast<TextureResource*>(records[i]);
    // The buttons and the text after them wrap in a narrow window.
    const bool buttons = !record->path.empty();
    if (buttons) {
      ImGui::PushID(record);
      if (ImGui::Button("Del")) record->path.clear();
      row_next(row_button_width("Reload"));
      if (ImGui::Button("Reload")) resource_image_reload(record);
      row_next(row_button_width("Open Folder"));
      if (ImGui::Button("Open Folder")) resource_open_folder(record->path);
      row_next(row_button_width("Replace..."));
      if (ImGui::Button("Replace...")) resource_manager_replace_prompt(record);
      ImGui::PopID();
    }
    const auto text = [buttons](const std::string& line) {
      if (buttons) {
        row_text(line);
      } else {
        ui_text_wrapped(line);
      }
    };
    Texture* texture = record->texture;
    if (!texture) {
      text(ui_text_shown_between("[No Texture Attached]", record->name, ""));
      return;
    }
    const std::string format = resource_format_name(texture);
    text(ui_text_shown_between(fmt::format("[{0}][{1} x {2}]", format, texture->width, texture->height), record->name,
                               ""));
    if (GFXAPI::imgIsImageTypeInteger(texture->image_type)) {
      row_text("[Integer Image Format: No Preview]");
    } else {
      preview(texture, true);
    }
  });
  ImGui::EndTable();
}

}  // namespace

ResourceManagerState& resource_manager_state() { return process_state<ResourceManagerState>(); }

ImVec2 resource_preview_size(int32_t width, int32_t height) {
  const float ratio = height > 0 ? static_cast<float>(width) / static_cast<float>(height) : 1.0f;
  return ImVec2(std::clamp(ratio, 0.25f, 4.0f) * kPreviewHeight, kPreviewHeight);
}

std::string resource_format_name(const Texture* texture) {
  if (!texture) return "NULL";
  if (texture->image_type == 4) return "d32_s8";
  return GFXAPI::imgGetInternalImageTypeName(texture->image_type);
}

void resource_manager_take_drops(ResourceManagerState& state) {
  // Taken first: loading may log or add records, never drop more files.
  std::vector<std::string> dropped;
  dropped.swap(state.dropped_paths);
  for (const std::string& path : dropped) resource_drop(path);
  // A drop needs no button of this window: the saves are measured again as
  // after an edit by hand.
  if (!dropped.empty()) editor_saves_edited();
}

void ui_resource_manager_window(ResourceManagerState& state) {
  if (ImGui::Begin("Resource Manager")) {
    ImGui::BeginChild("Resources", ImVec2(0, 0), false);
    // Rows out of view stand in by a height they may not have once drawn: the
    // rows a scroll to the end first draws can be taller, so a list scrolled to
    // its end is kept there, as the user left it.
    const bool at_end = ImGui::GetScrollMaxY() > 0.0f && ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    if (ImGui::Button("Save Resources")) resource_manager_save();
    objects_table();
    scenes_table();
    envmaps_list();
    images_table();
    if (at_end) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
    resource_manager_take_drops(state);
  }
  ImGui::End();
}
