#include "engine/renderer/deferred_services.h"

LightTable& light_table() {
  static LightTable table;
  return table;
}

MaterialTextureTable& material_texture_table() {
  static MaterialTextureTable table;
  return table;
}

std::size_t material_texture_table_add(MaterialTextureTable& table, Texture* texture, bool srgb) {
  const MaterialTextureEntry entry{texture, static_cast<uint8_t>(srgb ? 1 : 0)};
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

void deferred_services_test_reset() {
  light_table() = LightTable{};
  material_texture_table_clear(material_texture_table());
}
