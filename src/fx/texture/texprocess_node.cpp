/*
 * Keeps a processor node's output texture in step with the texture on its source input, and puts
 * the result on a pin for others to read. Input events and a finished load lead through
 * find_source to rebuild, which compares the wanted size, format and export state with what exists
 * and replaces the output only on a difference. Process merely queues process_frame, the
 * subclass's dispatch, for the frame renderer. The two halves meet in output and
 * recompile_countdown, which rebuild sets and the subclass reads on its next run.
 */
#include "fx/texture/texprocess_node.h"

#include <fmt/format.h>

#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_record.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/render_pass.h"
#include "engine/shaders/program.h"
#include "fx/texture/texgen_node.h"
#include "system/label_name.h"
#include "system/log.h"

// Applying this twice gives the same type as applying it once: RGB8 becomes RGBA8, which stays
// RGBA8. An inherited format therefore settles when nodes are chained or looped.
int32_t texprocess_storable_type(int32_t type) {
  switch (type) {
    case IMAGE_TYPE_RGB8:
      return IMAGE_TYPE_RGBA8;
    case IMAGE_TYPE_RGB16F:
      return IMAGE_TYPE_RGBA16F;
    case IMAGE_TYPE_RGB32F:
      return IMAGE_TYPE_RGBA32F;
    case IMAGE_TYPE_DEPTH32F:
    case IMAGE_TYPE_DEPTH32F_TARGET:
    case IMAGE_TYPE_DEPTH32F_STENCIL8:
      return IMAGE_TYPE_R32F;
    case IMAGE_TYPE_STENCIL8:
      return IMAGE_TYPE_R8UI;
    default:
      return type >= IMAGE_TYPE_FIRST && type <= IMAGE_TYPE_LAST ? type : IMAGE_TYPE_RGBA8;
  }
}

int32_t texprocess_image_type(float type, int32_t source_type) {
  // The range test comes before the cast because converting NaN or a float too large for int is
  // undefined. The cast truncates, so 3.7 picks r8, while 6.0 and -1.0 fall back to rgba8.
  if (!(type >= 0.0f && type < 6.0f)) return IMAGE_TYPE_RGBA8;  // also NaN
  switch (static_cast<int32_t>(type)) {
    case 0:
      return texprocess_storable_type(source_type);
    case 2:
      return IMAGE_TYPE_RGBA16F;
    case 3:
      return IMAGE_TYPE_R8;
    case 4:
      return IMAGE_TYPE_R16F;
    case 5:
      return IMAGE_TYPE_R32F;
    default:
      return IMAGE_TYPE_RGBA8;
  }
}

uint32_t texprocess_group_count(int32_t size) {
  if (size <= 0) return 0;
  // A width of 1920 gives (1920 + 7) / 8 = 240 groups; 1081 rows give 136, the last group lying
  // only partly inside the image.
  return (static_cast<uint32_t>(size) + kTexProcessGroupSize - 1) / kTexProcessGroupSize;
}

void texprocess_put_source_group(const RecordWriter& rec, std::string_view group, const Texture* source) {
  const std::string prefix = std::string(group) + ".";
  // A missing source writes 0 here, the same as a texture whose rows are not top first.
  record_put_int(rec, prefix + "orientation", source && source->rows_top_first ? 1 : 0);
  record_put_int(rec, prefix + "reserved0", 0);
  record_put_int(rec, prefix + "reserved1", 0);
  record_put_float(rec, prefix + "one", 1.0f);
}

TexProcessNode::TexProcessNode(int32_t type_index, const std::string& node_name, const char* cls,
                               std::span<const NodeParam> table)
    : NodeFrame(type_index, node_name, table), class_name(cls) {
  publication.class_name = cls;
  // The record is made here but stays off the pin until publish puts it there.
  publication.record = new TextureResource();
  publication.record->name = texture_record_name(cls, node_name);
  publication.pin = EngineComponentAddPin(this, "txt color", ResourceType::Texture);
  if (publication.pin) publication.pin->flags = kPinFlagThumbnail | kPinFlagSquare;
}

TexProcessNode::~TexProcessNode() {
  // The publication is let go while the texture its record points to still exists.
  texture_publication_release(&publication);
  program_destroy(program);
  program = nullptr;
  txtRelease(output);
  output = nullptr;
}

void TexProcessNode::ConfigurationLoaded() {
  find_source_and_rebuild();
  recompile_countdown = 1;
}

bool TexProcessNode::SkipFrameUpdate() { return !(param(TexProcessParam::Export)->value[0] > 0.5f); }

void TexProcessNode::Process(RenderPassRequestList* requests, Timestep) {
  FunctionPassRequest request;
  request.callback = [this](Camera*, Timestep) { process_frame(); };
  request.owner = this;
  requests->functions.push_back(std::move(request));
}

void TexProcessNode::RepublishOutputs() {
  const std::string new_name = texture_record_name(class_name, name);
  if (exported()) {
    texture_publication_rename(&publication, name);
  } else if (publication.record) {
    publication.record->name = new_name;  // entered under it when next exported
  }
}

TextureResource* TexProcessNode::input_record(const InputPin* pin) const {
  if (!pin || pin->connections.empty()) return nullptr;
  Resource* record = output_data_by_pin_id(pin->connections.front());
  // The type is checked before the cast, so a pin that carries another kind of resource counts as
  // having no texture.
  return record && record->type == ResourceType::Texture ? static_cast<TextureResource*>(record) : nullptr;
}

Texture* TexProcessNode::find_source() const {
  const TextureResource* record = input_record(source_input);
  return record ? record->texture : nullptr;
}

void TexProcessNode::find_source_and_rebuild() { rebuild(find_source()); }

void TexProcessNode::release_output() {
  txtRelease(output);
  output = nullptr;
  unpublish();
}

void TexProcessNode::publish() {
  TextureResource* record = publication.record;
  if (!record) return;
  record->texture = output;
  record->name = texture_record_name(class_name, name);
  ResourceRegistry* registry = current_registry();
  // A record already listed is not entered again, and a name clash costs only the listing: the pin
  // below still gets the record, so exported() turns true.
  if (registry && !registry_holds(registry, record) && !registry_insert_into(registry, record->name, record)) {
    LOG_WARN("%s <%s>: another record holds <%s>; the output is on the pin but not listed", class_name,
             name.c_str(), record->name.c_str());
  }
  if (publication.pin) publication.pin->record = record;
}

void TexProcessNode::unpublish() {
  // The record outlives the texture, so its pointer is cleared once release_output has let the
  // texture go.
  if (publication.record) publication.record->texture = nullptr;
  texture_publication_withdraw(&publication);
}

void TexProcessNode::rebuild(Texture* source) {
  OutputPin* pin = publication.pin;
  if (!source || source->id == 0) {
    // Consumers are told only if there was something to lose; repeated calls without a source stay
    // quiet.
    const bool had = output || exported();
    release_output();
    if (had && pin) notify_output_consumers(pin->id);
    return;
  }
  const int32_t format = texprocess_image_type(param(TexProcessParam::Type)->value[0], source->image_type);
  const bool want_export = param(TexProcessParam::Export)->value[0] > 0.5f;
  // With an unchanged 1920 x 1080 rgb8 source and Type 0, the wanted format is rgba8 and nothing
  // differs, so the output and its contents survive. The early return below also ends the round of
  // notifications when the graph loops back to this node.
  const bool needed = !output || want_export != exported() || output->width != source->width ||
                      output->height != source->height || output->image_type != format;
  if (!needed) return;
  // The source may be this node's own output (a loop in the graph): read it first.
  const int32_t width = source->width;
  const int32_t height = source->height;
  release_output();
  output = texgen_texture_create(name, width, height, format);
  ++rebuild_count;
  if (want_export) publish();
  recompile_countdown = 1;
  // Consumers are told last, when an exported texture is already on the pin, because they may look
  // up their source at once.
  if (pin) notify_output_consumers(pin->id);
}

std::string texprocess_scope_name(const TexProcessNode& node) {
  return fmt::format("{0}:{1}", node.class_name, label_name(node.name));
}
