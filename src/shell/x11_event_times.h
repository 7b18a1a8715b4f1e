// The times at which the window system stamped the editor's input events.
//
// The window library reports an event only when the program asks for them,
// once a frame: at a frame a second, a double-click whose second click is read
// a frame after its first would seem a second apart, and two clicks a second
// apart read together would seem to be one double-click. The X server stamps
// every key, button (the wheel's too) and motion event when it happens; before
// the events are dispatched, the ones waiting for the window are looked at (not
// taken) and their stamps kept in order, and each callback then takes the next
// stamp of its kind. Where the window is not an X11 window, or a callback finds no
// stamp (an event that came in after the look), the time of the callback is
// used.
//
// The two clocks' offset is learned from events read as they happen. The input
// read first may have waited a while (at a frame a second, up to a second): its
// time would be taken as when it was read, and a release read at once after a
// press read late would shorten the hold by as much. So before the waiting
// events are looked at, the server is asked for its clock: a round trip whose
// stamp is read at once bounds the offset by the trip's length.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

struct GLFWwindow;

// The server's clock (milliseconds, wrapping at 2^32) on the program's clock
// (seconds): an event is read after it happened, so the smallest difference
// seen between reading and stamp is the closest to the clocks' true offset.
struct ServerClock {
  double offset = 0.0;
  bool has_offset = false;
  uint32_t last_stamp = 0;
};

// Takes a batch of stamps read at `now` into the offset; a stamp far before
// the last one (the server's clock wrapped, or another server) starts afresh.
void server_clock_read(ServerClock& clock, const uint32_t* stamps, size_t count, double now);
// The stamp on the program's clock, never after `now`.
double server_clock_time(const ServerClock& clock, uint32_t stamp, double now);

struct EventTimes {
  ServerClock clock;
  // The waiting events' times, in the order they will be dispatched.
  std::deque<double> keys, buttons, moves, wheels;
  // The time of the key event taken last: a typed character comes with it.
  double last_key = -1.0;
  // The property whose empty appends ask the server for its clock (an X atom;
  // 0 until it is interned).
  unsigned long clock_atom = 0;
};

// When events wait for the window, asks the server for its clock, then looks at
// the key, button, wheel and motion events waiting and keeps their times
// (replacing any kept before), none after `now`. Call right before the window
// library dispatches events.
void event_times_collect(EventTimes& times, GLFWwindow* window, double now);
// The time of the next event of a kind, or `now` when none is kept.
double event_times_take(std::deque<double>& kind, double now);
