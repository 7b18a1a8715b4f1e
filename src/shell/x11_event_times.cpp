#include "shell/x11_event_times.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>

#include <algorithm>
#include <vector>

namespace {

enum Kind : uint8_t { kKey, kButton, kMove, kWheel };

struct Look {
  Window window;
  std::vector<Kind> kinds;
  std::vector<uint32_t> stamps;
};

// Called by Xlib for each waiting event; takes none (it may call no Xlib
// function).
Bool keep_stamp(Display*, XEvent* event, XPointer arg) {
  Look& look = *reinterpret_cast<Look*>(arg);
  if (event->xany.window != look.window) return False;
  switch (event->type) {
    case KeyPress:
    case KeyRelease:
      look.kinds.push_back(kKey);
      look.stamps.push_back(static_cast<uint32_t>(event->xkey.time));
      break;
    case ButtonPress:
    case ButtonRelease:
      // Buttons 4 to 7 are the wheel, a notch a press, reported as scrolling;
      // their releases are not reported.
      if (event->xbutton.button < 4 || event->xbutton.button > 7) {
        look.kinds.push_back(kButton);
        look.stamps.push_back(static_cast<uint32_t>(event->xbutton.time));
      } else if (event->type == ButtonPress) {
        look.kinds.push_back(kWheel);
        look.stamps.push_back(static_cast<uint32_t>(event->xbutton.time));
      }
      break;
    case MotionNotify:
      look.kinds.push_back(kMove);
      look.stamps.push_back(static_cast<uint32_t>(event->xmotion.time));
      break;
    default:
      break;
  }
  return False;
}

struct ClockNotify {
  Window window;
  Atom atom;
};

Bool is_clock_notify(Display*, XEvent* event, XPointer arg) {
  const ClockNotify& wanted = *reinterpret_cast<ClockNotify*>(arg);
  return event->type == PropertyNotify && event->xproperty.window == wanted.window &&
         event->xproperty.atom == wanted.atom;
}

// An empty append to a property of the window changes nothing, but the server
// tells the window of it with its clock's stamp; the round trip after it brings
// that notice back, taken here (the window library never sees it). The read
// time is taken right after the trip, so the offset learned is short of none
// and long by the trip at most.
void ask_server_clock(EventTimes& times, Display* display, Window window) {
  if (times.clock_atom == 0) times.clock_atom = XInternAtom(display, "_KESTRUNE_SERVER_CLOCK", False);
  const auto atom = static_cast<Atom>(times.clock_atom);
  XChangeProperty(display, window, atom, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
  XSync(display, False);
  const double read = glfwGetTime();
  ClockNotify wanted{window, atom};
  XEvent notice;
  if (XCheckIfEvent(display, &notice, is_clock_notify, reinterpret_cast<XPointer>(&wanted))) {
    const auto stamp = static_cast<uint32_t>(notice.xproperty.time);
    server_clock_read(times.clock, &stamp, 1, read);
  }
}

}  // namespace

void server_clock_read(ServerClock& clock, const uint32_t* stamps, size_t count, double now) {
  for (size_t i = 0; i < count; ++i) {
    // Ten minutes back is no late event but a wrapped clock or another server.
    const bool jumped = clock.has_offset && stamps[i] < clock.last_stamp && clock.last_stamp - stamps[i] > 600000u;
    const double offset = now - static_cast<double>(stamps[i]) / 1000.0;
    if (!clock.has_offset || jumped) {
      clock.offset = offset;
      clock.has_offset = true;
    } else {
      clock.offset = std::min(clock.offset, offset);
    }
    clock.last_stamp = stamps[i];
  }
}

double server_clock_time(const ServerClock& clock, uint32_t stamp, double now) {
  if (!clock.has_offset) return now;
  return std::min(now, static_cast<double>(stamp) / 1000.0 + clock.offset);
}

void event_times_collect(EventTimes& times, GLFWwindow* window, double now) {
  times.keys.clear();
  times.buttons.clear();
  times.moves.clear();
  times.wheels.clear();
  Display* display = window ? glfwGetX11Display() : nullptr;
  if (!display) return;
  Look look{glfwGetX11Window(window), {}, {}};
  // Everything the server sent so far into Xlib's queue; when anything came,
  // the server's clock (whose round trip reads what came meanwhile too), then a
  // look at the queue, which may read more of the connection: every event
  // looked at was read before `read`, taken after the look.
  if (XEventsQueued(display, QueuedAfterReading) == 0) return;
  ask_server_clock(times, display, look.window);
  XEvent unused;
  XCheckIfEvent(display, &unused, keep_stamp, reinterpret_cast<XPointer>(&look));
  const double read = glfwGetTime();
  server_clock_read(times.clock, look.stamps.data(), look.stamps.size(), read);
  for (size_t i = 0; i < look.kinds.size(); ++i) {
    const double time = server_clock_time(times.clock, look.stamps[i], now);
    switch (look.kinds[i]) {
      case kKey:
        times.keys.push_back(time);
        break;
      case kButton:
        times.buttons.push_back(time);
        break;
      case kMove:
        times.moves.push_back(time);
        break;
      case kWheel:
        times.wheels.push_back(time);
        break;
    }
  }
}

double event_times_take(std::deque<double>& kind, double now) {
  if (kind.empty()) return now;
  const double time = kind.front();
  kind.pop_front();
  return time;
}
