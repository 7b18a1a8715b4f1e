// Asks a program's top-level window to close as a window manager does: the
// WM_DELETE_WINDOW client message of the WM_PROTOCOLS the window takes part in.
// Used by the tests that run the real program and end it the way a user does.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstring>
#include <vector>

namespace testenv {

// The process that owns a window, from the _NET_WM_PID property its toolkit sets;
// 0 when the window has none.
inline pid_t x11_window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (type == XA_CARDINAL && format == 32 && count == 1) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
    XFree(data);
  }
  return pid;
}

// The first window named `title` of the process `owner` (any process when 0),
// or 0.
inline Window x11_find_window(Display* display, const char* title, pid_t owner) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  std::vector<Window> pending = {DefaultRootWindow(display)};
  while (!pending.empty()) {
    const Window window = pending.back();
    pending.pop_back();
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      const bool match =
          std::strcmp(name, title) == 0 && (owner == 0 || x11_window_pid(display, window, pid_atom) == owner);
      XFree(name);
      if (match) return window;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
      pending.insert(pending.end(), children, children + count);
      if (children) XFree(children);
    }
  }
  return 0;
}

// The first window named `title` on the display (null: $DISPLAY) gets the request;
// with `owner` set, only a window of that process (other programs under test may
// share the display and the title). False when the display cannot be opened or no
// window matches.
inline bool x11_send_close_request(const char* display_name, const char* title, pid_t owner = 0) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return false;
  bool sent = false;
  if (const Window window = x11_find_window(display, title, owner)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  }
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

}  // namespace testenv
