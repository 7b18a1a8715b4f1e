// The thumbnail flags of the texture output pins that texture publications made
// (kTexturePinPreview, kTexturePinSquare of texture_publication.h), for the node
// editor. Main thread only.
#pragma once

#include <cstdint>

struct OutputPin;

// The flags the pin was published with; 0 for a pin no live publication made.
int32_t texture_pin_preview_flags(const OutputPin* pin);
