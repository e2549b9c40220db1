#pragma once
// Asks an X window to close the way a window manager does when the player clicks the
// close button: a WM_DELETE_WINDOW client message (xdotool has no such command).

#include <X11/Xlib.h>

#include <string>

namespace kv::test {

inline bool close_window(const std::string& display, unsigned long window) {
  Display* connection = XOpenDisplay(display.c_str());
  if (!connection) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(connection, window, False, NoEventMask, &event) != 0;
  XFlush(connection);
  XCloseDisplay(connection);
  return sent;
}

}  // namespace kv::test
