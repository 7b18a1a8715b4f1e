// Factor to flipbook: the running factor times "Scale", taken over the cards
// (0..1 spans them all), picks the instance's card; values outside are clamped
// to the first and last card.
#ifndef FACTOR_TO_FLIPBOOK_INL_COMP
#define FACTOR_TO_FLIPBOOK_INL_COMP

#include <shaders/instance_modifiers/instance_modifier_common.glsl>

struct InstanceModifierFactorToFlipbook_Params {
  float scale;         // 0
  int flipbook_cards;  // 4
};

void instance_modifier_factor_to_flipbook(InstanceModifierFactorToFlipbook_Params params,
                                          inout ModifierFactor modifier_factor, inout InstanceData instance) {
  int cards = max(params.flipbook_cards, 1);
  float u = modifier_factor.factor * params.scale * float(cards);
  instance.flipbook_card = uint(clamp(int(floor(u)), 0, cards - 1));
}

#endif
