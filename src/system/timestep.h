// One step of production time, made by the frame driver and handed by value to
// the frame renderer and from there to every component it updates.
#pragma once

struct Timestep {
  float time = 0.0f;       // seconds of production time
  float delta = 0.0f;      // seconds since the previous frame, never negative
  bool backwards = false;  // time went back compared with the previous frame
};
