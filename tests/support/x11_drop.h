// Drops files on a program's window as a file manager does: the source side of
// the XDND protocol (version 5) with the dropped paths offered as
// "text/uri-list". Used by the tests that run the real program and hand it
// files the way a user drags them onto its window.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/x11_close.h"

namespace testenv {

// A "file://" URI of an absolute path, its bytes outside the unreserved set
// percent-encoded.
inline std::string file_uri(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

// Drags the files (absolute paths) onto the window named `title` of `owner`
// and drops them at (x, y) of the screen: enter, position, drop, then answers
// the window's request for the list and waits for its "finished" (within
// `limit`). False when the display or the window is not there, or the window
// never asked for the list.
inline bool x11_drop_files(const char* display_name, const char* title, pid_t owner,
                           const std::vector<std::string>& paths, int x, int y,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return false;
  const Window target = x11_find_window(display, title, owner);
  if (!target) {
    XCloseDisplay(display);
    return false;
  }
  const Atom enter = XInternAtom(display, "XdndEnter", False);
  const Atom position = XInternAtom(display, "XdndPosition", False);
  const Atom drop = XInternAtom(display, "XdndDrop", False);
  const Atom finished = XInternAtom(display, "XdndFinished", False);
  const Atom selection = XInternAtom(display, "XdndSelection", False);
  const Atom copy = XInternAtom(display, "XdndActionCopy", False);
  const Atom uri_list = XInternAtom(display, "text/uri-list", False);
  const Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, selection, source, CurrentTime);
  std::string list;
  for (const std::string& path : paths) list += file_uri(path) + "\r\n";

  const auto send = [&](Atom type, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(source);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
  };
  send(enter, 5L << 24, static_cast<long>(uri_list), None, None);
  send(position, 0, (static_cast<long>(x) << 16) | (y & 0xffff), CurrentTime, static_cast<long>(copy));
  send(drop, 0, CurrentTime, 0, 0);

  bool asked = false, done = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    if (!XPending(display)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type == SelectionRequest && event.xselectionrequest.selection == selection) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      reply.xselection.property = None;
      if (request.target == uri_list) {
        XChangeProperty(display, request.requestor, request.property, uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = request.property;
        asked = true;
      }
      XSendEvent(display, request.requestor, False, NoEventMask, &reply);
      XFlush(display);
    } else if (event.type == ClientMessage && event.xclient.message_type == finished) {
      done = true;
    }
  }
  XDestroyWindow(display, source);
  XCloseDisplay(display);
  return asked;
}

}  // namespace testenv
