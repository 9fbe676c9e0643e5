#pragma once

// An X display as a window manager and a user see it, for the tests of our
// windows under xvfb-run: the top-level windows and their properties, the
// pixels on the screen, and the pointer (through XTest). Header-only: only
// the tests that use it link Xlib, XTest and gdk-pixbuf. Include it last:
// Xlib's macros clash with other headers' names.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Status
#undef Bool

namespace larkspindle::testing {

class XScreen {
 public:
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };

  // display: ":N", or empty for $DISPLAY; xauthority, when given, becomes
  // $XAUTHORITY first.
  explicit XScreen(const std::string& display = "", const std::string& xauthority = "") {
    if (!xauthority.empty()) ::setenv("XAUTHORITY", xauthority.c_str(), 1);
    // A window that goes while it is looked at is no failure of the test
    // (Xlib's own handler would end the whole process).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  }
  ~XScreen() {
    if (display_) XCloseDisplay(display_);
  }
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  bool open() const { return display_ != nullptr; }
  int width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
  int height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

  // The top-level window whose WM_NAME is title; 0 when there is none.
  ::Window Find(const std::string& title) {
    return FindTop([&](::Window w) { return Named(w, title); });
  }
  // The mapped top-level window whose WM_NAME is title; 0 when none is on screen.
  ::Window FindViewable(const std::string& title) {
    return FindTop([&](::Window w) { return Named(w, title) && Viewable(w); });
  }
  // Whether w's WM_NAME is title.
  bool Named(::Window w, const std::string& title) {
    char* name = nullptr;
    bool match = false;
    if (XFetchName(display_, w, &name) && name) {
      match = title == name;
      XFree(name);
    }
    return match;
  }
  // The mapped top-level window whose _NET_WM_NAME (UTF-8) is title; 0 when
  // there is none.
  ::Window FindByNetName(const std::string& title) {
    return FindTop([&](::Window w) { return Utf8Property(w, "_NET_WM_NAME") == title && Viewable(w); });
  }

  bool Viewable(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }
  Geometry GeometryOf(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, w, &a);
    ::Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  std::string Utf8Property(::Window w, const char* name) {
    std::vector<unsigned char> raw = Property(w, name, XInternAtom(display_, "UTF8_STRING", False));
    return std::string(raw.begin(), raw.end());
  }
  // The atoms of an atom-list property, by name.
  std::vector<std::string> Atoms(::Window w, const char* name) {
    std::vector<std::string> out;
    const auto raw = Property(w, name, XA_ATOM);
    const auto* atoms = reinterpret_cast<const Atom*>(raw.data());
    for (size_t i = 0; i < raw.size() / sizeof(Atom); ++i) {
      char* atom = XGetAtomName(display_, atoms[i]);
      out.emplace_back(atom);
      XFree(atom);
    }
    return out;
  }
  // _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
  std::vector<long> MotifHints(::Window w) {
    const auto raw = Property(w, "_MOTIF_WM_HINTS", XInternAtom(display_, "_MOTIF_WM_HINTS", False));
    const auto* longs = reinterpret_cast<const long*>(raw.data());
    return std::vector<long>(longs, longs + raw.size() / sizeof(long));
  }

  // As a window manager's close button does.
  void Close(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &ev);
    XFlush(display_);
  }

  // A user's pointer, through the X server.
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
  }
  void Click(int x, int y) {
    MoveTo(x, y);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }
  void Drag(int x, int y, int dx, int dy) {
    MoveTo(x, y);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XFlush(display_);
    for (int step = 1; step <= 10; ++step) {
      // The pace of a hand, not a wait for a result.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      MoveTo(x + dx * step / 10, y + dy * step / 10);
    }
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

  // The pixel at (x, y) of the screen as 0xRRGGBB.
  unsigned long Pixel(int x, int y) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long px = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return px & 0xffffff;
  }
  // The whole screen as a PNG; the number of distinct colours below its top
  // 60 rows (a menu bar), up to 64.
  int Screenshot(const std::string& path) { return Save({0, 0, width(), height()}, path, 60); }
  // The rectangle around g, with a margin, as a PNG; false when it could not be saved.
  bool Screenshot(const Geometry& g, const std::string& path) {
    constexpr int kMargin = 16;
    const int x0 = std::max(0, g.x - kMargin), y0 = std::max(0, g.y - kMargin);
    const int x1 = std::min(width(), g.x + g.width + kMargin), y1 = std::min(height(), g.y + g.height + kMargin);
    return Save({x0, y0, x1 - x0, y1 - y0}, path, 0) > 0;
  }

 private:
  template <class Match>
  ::Window FindTop(Match match) {
    ::Window root_ret, parent;
    ::Window* children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_ret, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      if (match(children[i])) found = children[i];
    }
    if (children) XFree(children);
    return found;
  }

  std::vector<unsigned char> Property(::Window w, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1024, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data) {
      const size_t unit = format == 32 ? sizeof(long) : format / 8;
      out.assign(data, data + count * unit);
      XFree(data);
    }
    return out;
  }

  // Saves the rectangle as a PNG; the number of distinct colours below
  // skip_rows (up to 64), 0 when nothing could be saved.
  int Save(const Geometry& r, const std::string& path, int skip_rows) {
    if (r.width <= 0 || r.height <= 0) return 0;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    if (!image) return 0;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, r.width, r.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    std::vector<unsigned long> colours;
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) {
        const unsigned long px = XGetPixel(image, x, y);
        guchar* out = pixels + y * stride + x * 3;
        out[0] = (px >> 16) & 0xff;
        out[1] = (px >> 8) & 0xff;
        out[2] = px & 0xff;
        if (y >= skip_rows && colours.size() < 64 && std::find(colours.begin(), colours.end(), px) == colours.end()) {
          colours.push_back(px);
        }
      }
    }
    XDestroyImage(image);
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved ? std::max<int>(1, static_cast<int>(colours.size())) : 0;
  }

  Display* display_ = nullptr;
};

}  // namespace larkspindle::testing
