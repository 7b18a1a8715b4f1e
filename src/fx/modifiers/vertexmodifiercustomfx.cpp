/*
 * Turns the text of a parameter into shader code and passes three vectors beside it. Process packs
 * the vectors on each update, while the text takes a slower path: an edit sets rebuild_countdown
 * in OnCvarChanged, Process counts it down, and at zero publish_program refills the node's record
 * and the consumers of the output are notified. Loading a configuration publishes without the
 * countdown.
 */
#include "fx/modifiers/vertexmodifiercustomfx.h"

#include <array>

#include "engine/api/grd_buffer.h"
#include "engine/graph/graph_manager.h"

namespace {

using P = ParamType;

const std::array kVertexModifierCustomParams{
    NodeParam{.name = "Param 0", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Param 1", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Param 2", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "program", .type = P::Text, .text = "\n\n"},
};

const std::array kVertexModifierCustomRecord{
    RecordField{.width = 12, .param = CustomParam::Param0, .member = "param0"},
    RecordField{.width = 12, .param = CustomParam::Param1, .member = "param1"},
    RecordField{.width = 12, .param = CustomParam::Param2, .member = "param2"},
};

// Gives the record this node's own text as its call template, in place of the blank one in the
// class descriptor. The params template is the class's, the same for each node of this type.
void publish_program(vertexmodifiercustomfx* node) {
  node->record.params_buffer = node->params_buffer;
  node->record.call_template = cvar_shader_text(*node->param(CustomParam::Program));
  node->record.params_template = node->cls.params_template;
}

}  // namespace

// The members of {Name}Params, which the record table names.
constexpr RecordMember kCustomMembers[] = {{"param0", 0, 12}, {"_pad0", 12, 4},   {"param1", 16, 12},
                                           {"_pad1", 28, 4},  {"param2", 32, 12}, {"_pad2", 44, 4}};
// A pad float follows each vec3, so the vectors start at 0, 16 and 32, as std140 aligns them. The
// GLSL struct in params_template spells out the same pads, and the two must agree.
constexpr RecordLayout kCustomLayout{"{Name}Params", kCustomMembers};

const SnippetClass& vertexmodifiercustom_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifiercustomfx::kTypeKey,
      .class_name = "vertexmodifiercustomfx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierCustomParams,
      .record = kVertexModifierCustomRecord,
      .record_bytes = kCustomRecordBytes,
      .layout = kCustomLayout,
      .call_template = "\n\n",
      .params_template =
          "\n\nstruct {Name}Params\n{\n\tvec3 param0;\n\tfloat _pad0;\n\tvec3 param1;\n\tfloat "
          "_pad1;\n\tvec3 param2;\n\tfloat _pad2;\n};\n\nlayout (std140, row_major) uniform "
          "{Name}\n{\n\t{Name}Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}

void vertexmodifiercustomfx::ConfigurationLoaded() { publish_program(this); }

void vertexmodifiercustomfx::Process(RenderPassRequestList*, Timestep) {
  // The templates stay as published: between an edit and the end of the delay
  // consumers keep the previous program.
  const std::span<uint8_t> bytes = snippet_pack(this, nullptr);
  // An empty span or a buffer id of 0 skips only the upload; the countdown below still runs.
  if (!bytes.empty() && params_buffer->id != 0) {
    gpu_buffer_write(params_buffer, 0, bytes.size(), bytes.data());
    params_buffer->dirty = 0;
  }
  if (rebuild_countdown < 1) return;
  if (--rebuild_countdown == 0) {
    // Published before the notification, so that a consumer reading the record when told finds the
    // new text.
    publish_program(this);
    if (output) notify_output_consumers(output->id);
  }
}

void vertexmodifiercustomfx::OnCvarChanged(Cvar* cvar) {
  if (cvar == param(CustomParam::Program)) rebuild_countdown = kCustomProgramDelay;
}
