// Wave Transfer: x = f x "Frequency" + "Phase Shift" (the phase in periods; a
// wave has period 1 in x) gives a wave w(x) in -1..1 that starts at 0 rising:
//   0 "Sine": sin(2 pi x);
//   1 "Triangle": 1 - 4 |fract(x + 1/4) - 1/2| (0 at x = 0, 1 at 1/4, -1 at 3/4);
//   2 "Square": 1 on the first half of each period, -1 on the second.
// f becomes "Base Value" + "Amplitude" x w; with "Modulate" the wave is also
// scaled by the incoming f (amplitude modulation): "Base Value" + "Amplitude" x w x f.
#ifndef WAVE_TRANSFER_FACTOR_INL_COMP
#define WAVE_TRANSFER_FACTOR_INL_COMP

struct ModifierFactorWaveTransfer_Params {
  int wave_type;    // 0
  int modulate;     // 4
  float frequency;  // 8
  float phase;      // 12
  float amplitude;  // 16
  float base;       // 20
};

float modifier_factor_wave(int wave_type, float x) {
  float triangle = 1.0 - 4.0 * abs(fract(x + 0.25) - 0.5);
  float square = fract(x) < 0.5 ? 1.0 : -1.0;
  float sine = sin(6.28318530718 * fract(x));
  return wave_type == 1 ? triangle : (wave_type == 2 ? square : sine);
}

void modifier_factor_wave_transfer(ModifierFactorWaveTransfer_Params params, inout ModifierFactor modifier_factor) {
  float f = modifier_factor.factor;
  float w = modifier_factor_wave(params.wave_type, f * params.frequency + params.phase);
  w = params.modulate != 0 ? w * f : w;
  modifier_factor.factor = params.base + params.amplitude * w;
}

#endif
