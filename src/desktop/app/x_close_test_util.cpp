#include "desktop/app/x_close_test_util.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace kestrune::desktop::testing {

namespace {

::Window Find(Display* d, ::Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) return w;
  }
  ::Window root, parent, *children = nullptr;
  unsigned n = 0;
  ::Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && found == 0; ++i) found = Find(d, children[i], title);
    if (children != nullptr) XFree(children);
  }
  return found;
}

}  // namespace

bool SendWindowClose(const char* title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  ::Window w = Find(d, DefaultRootWindow(d), title);
  if (w != 0) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

}  // namespace kestrune::desktop::testing
