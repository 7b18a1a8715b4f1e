/*
 * Keeps the light table and the material-texture table in one process-wide object made on first
 * access, and numbers the textures so that adding the same pair again gives its old position.
 */
#include "engine/renderer/deferred_services.h"

#include "system/process_state.h"

namespace {

struct ServiceTables {
  LightTable lights;
  MaterialTextureTable material_textures;
};

}  // namespace

LightTable& light_table() { return process_state<ServiceTables>().lights; }

void light_table_clear() {
  if (ServiceTables* tables = process_state_find<ServiceTables>()) tables->lights = LightTable{};
}

MaterialTextureTable& material_texture_table() { return process_state<ServiceTables>().material_textures; }

std::size_t material_texture_table_add(MaterialTextureTable& table, Texture* texture, bool srgb) {
  const MaterialTextureEntry entry{texture, static_cast<uint8_t>(srgb ? 1 : 0)};
  // The list holds at most two positions for a texture, one per sRGB flag, so the scan stays short
  // however large the table grows.
  std::vector<std::size_t>& list = table.positions[texture];
  for (std::size_t position : list) {
    if (table.entries[position] == entry) {
      return position;
    }
  }
  table.entries.push_back(entry);
  list.push_back(table.entries.size() - 1);
  return table.entries.size() - 1;
}

void material_texture_table_clear(MaterialTextureTable& table) {
  table.entries.clear();
  table.positions.clear();
}
