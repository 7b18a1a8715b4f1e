// The published texture record of a texture node (generators and processors): a
// TextureResource named "{0}/{1}/Color" (node class, node name) entered in the
// resource registry of the project current when the node is built, carried by one
// output pin of type 15 with its thumbnail flags.
//
// The publication owns the record (it is not a registry's). Renaming the
// node re-keys the record; releasing it takes the record out of every project's
// registry and off the pin before it is freed, so no registry or pin is left
// pointing at it.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/graph/resource.h"

class EngineComponent;
struct OutputPin;
struct Texture;

struct TexturePublication {
  TextureResource* record = nullptr;
  OutputPin* pin = nullptr;
  const char* class_name = "";
};

// "{0}/{1}/Color".
std::string texture_record_name(const std::string& class_name, const std::string& node_name);

// Enters the texture under "{class}/{node}/Color" in the current project's
// registry (a name already taken keeps its entry: this record is then not
// listed) and adds the output pin with the record and the thumbnail flags
// (kPinFlagThumbnail, kPinFlagSquare of component.h) in its flags word.
void texture_publication_init(TexturePublication* publication, EngineComponent* node, const char* class_name,
                              const char* pin_name, Texture* texture, int32_t pin_flags);

// The record's texture becomes `texture` (the record keeps its name and place).
void texture_publication_set_texture(TexturePublication* publication, Texture* texture);
// Tells the users of the record that its texture was replaced (a new size or
// format): the consumers connected to the pin (OnInputChanged) and, through every
// registry that lists the record, the components whose parameters name it.
void texture_publication_announce(TexturePublication* publication);

// After the node was renamed: the record takes "{class}/{new name}/Color". When the
// current registry lists this record, its entry moves to the new name; a record the
// registry did not list is entered under the new name. A new name that another
// record holds already is left to that record (logged): this one is then not
// listed, and never displaces another node's record.
void texture_publication_rename(TexturePublication* publication, const std::string& node_name);

// Takes the record out of every project's registry (each registry's replaced
// listeners are told it was replaced by nothing) and off the pin; the record stays.
void texture_publication_withdraw(TexturePublication* publication);
// Takes the record out of every registry (without telling anyone: called from
// destructors, while other components may be going too) and off the pin, then
// frees it.
void texture_publication_release(TexturePublication* publication);
