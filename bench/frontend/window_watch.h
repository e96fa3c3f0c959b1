// The real window as the first-paint and idle-memory benchmarks watch it: a private
// home with a provider that needs no key, and an X client of the benchmark's own that
// sees the program's window map and reads its pixels until the workbench shows.
#pragma once

#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Last: Xlib defines macros (Success, None) that would break the headers of others.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestrune::bench {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kBackground = 0xf7f7fa;  // the window and the page in the default light theme
constexpr unsigned long kTabStrip = 0xffffff;     // the tab strip in the default appearance
constexpr unsigned long kFloorPage = 0x23233d;    // the floor's static page
constexpr unsigned long kFloorBackground = 0x1a1a2e;  // the floor's window
constexpr auto kBound = std::chrono::seconds(60);

inline double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A private home with a provider that needs no key, so the workbench opens at once.
struct Home {
  Home() {
    char tmpl[] = "/tmp/kestrune-first-paint-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/config");
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
    std::ofstream(dir + "/config/config.toml")
        << "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
           "models = [\"m\"]\ndefault = \"m\"\n";
  }
  // The program's web processes may still be removing their own storage here when the
  // home goes: removal then meets entries already gone, which is no failure of the run
  // and must not end the benchmark, so it is tried again on what is left.
  ~Home() {
    std::error_code ec;
    for (int tries = 0; tries < 3 && std::filesystem::exists(dir, ec); ++tries) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// A whole read of a window, each pixel as 0xRRGGBB.
struct Frame {
  int width = 0, height = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
  bool operator==(const Frame&) const = default;
};

struct Paint {
  double loading_ms = 0, page_ms = 0;
  bool off_colour = false;
};

class Watcher {
 public:
  Watcher() : dpy_(XOpenDisplay(nullptr)) {
    // A window that maps and goes again before its name is read (the program's short-
    // lived ones) is an X error, which by default ends the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (dpy_ != nullptr) XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
  }
  ~Watcher() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The next top-level window titled title to map, and when it did.
  std::optional<std::pair<Window, Clock::time_point>> AwaitMap(const std::string& title) {
    for (auto until = Clock::now() + kBound; Clock::now() < until;) {
      if (!XPending(dpy_)) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type != MapNotify) continue;
      char* name = nullptr;
      bool match = XFetchName(dpy_, e.xmap.window, &name) && name != nullptr && title == name;
      if (name != nullptr) XFree(name);
      if (match) return std::pair{e.xmap.window, Clock::now()};
    }
    return std::nullopt;
  }

  // Reads the window until the loading state and the page's own frame are shown.
  std::optional<Paint> AwaitPaint(Window w, Clock::time_point mapped, bool page_only) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
    std::optional<double> loading, page;
    bool off = false, drawn = false;
    for (auto until = mapped + kBound; Clock::now() < until && !page;) {
      // The centre of the view, and a column through the tab strip below the menus.
      const unsigned long centre = Pixel(w, a.width / 2, a.height / 2);
      if (!loading && centre == (page_only ? kFloorBackground : kBackground)) loading = Ms(Clock::now() - mapped);
      // Black before anything was drawn is the X window not painted yet, not a frame.
      else if (!page_only && centre != kBackground && (drawn || centre != 0)) off = true;
      drawn = drawn || centre != 0;
      if (page_only ? Pixel(w, a.width / 2, a.height / 2) == kFloorPage : Column(w, a.width / 2, 100, kTabStrip))
        page = Ms(Clock::now() - mapped);
    }
    if (!page) return std::nullopt;
    return Paint{loading.value_or(*page), *page, off};
  }

  // The window's pixels as they are now; nothing once the window is gone.
  std::optional<Frame> Grab(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
    // Only the part of the window on the screen can be read (the server refuses the
    // whole read otherwise): the window is larger than the private server's screen.
    int left = 0, top = 0;
    Window child;
    if (!XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &left, &top, &child)) return std::nullopt;
    const int width = std::min(a.width, WidthOfScreen(a.screen) - std::max(left, 0));
    const int height = std::min(a.height, HeightOfScreen(a.screen) - std::max(top, 0));
    if (width <= 0 || height <= 0) return std::nullopt;
    XImage* img = XGetImage(dpy_, w, 0, 0, width, height, AllPlanes, ZPixmap);
    if (img == nullptr) return std::nullopt;
    a.width = width;
    a.height = height;
    Frame f{a.width, a.height, std::vector<uint32_t>(size_t(a.width) * size_t(a.height))};
    // The server's own layout (a depth of 24 in 32 bits, least significant byte first)
    // is copied row by row: a pixel at a time, a read takes several times as long, and
    // a read's length is how finely the first frame is timed.
    const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                        img->green_mask == 0xff00 && img->blue_mask == 0xff;
    for (int y = 0; y < a.height; ++y) {
      uint32_t* row = f.px.data() + size_t(y) * size_t(a.width);
      if (direct) {
        std::memcpy(row, img->data + size_t(y) * size_t(img->bytes_per_line), size_t(a.width) * 4);
        for (int x = 0; x < a.width; ++x) row[x] &= 0xffffff;
      } else {
        for (int x = 0; x < a.width; ++x) row[x] = uint32_t(XGetPixel(img, x, y) & 0xffffff);
      }
    }
    XDestroyImage(img);
    return f;
  }

 private:
  unsigned long Pixel(Window w, int x, int y) {
    XImage* img = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }

  bool Column(Window w, int x, int height, unsigned long want) {
    XImage* img = XGetImage(dpy_, w, x, 0, 1, height, AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    bool seen = false;
    for (int y = 0; y < height && !seen; ++y) seen = (XGetPixel(img, 0, y) & 0xffffff) == want;
    XDestroyImage(img);
    return seen;
  }

  Display* dpy_;
};

}  // namespace kestrune::bench
