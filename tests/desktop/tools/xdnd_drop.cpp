// A drag source of its own for the desktop tests: drops one file:// URI onto
// a window over XDND (version 5), the way a file manager would, and prints
// what the target answered. No pointer, no xdotool: it speaks the protocol's
// client messages and serves the XdndSelection itself.
//
//   qx-xdnd-drop (--window ID | --name NAME | --at X,Y) [--at X,Y]
//                [--timeout MS] URI
//
// --window names the target top-level by id, --name by its exact WM_NAME;
// with --at alone the target is the top-level under that root point. The
// position sent is --at, or else the centre of the target.
//
// It drops even when the target said it would not take the drop, as a
// careless or hostile source may. Output, one line each as it happens:
//   target 0x... version N at X,Y
//   status accept=0|1 action=ATOM|None
//   request TARGET-ATOM served|refused
//   finished success=0|1 action=ATOM|None      or   finished none
// Exit status: 0 once XdndFinished came (whatever its verdict); 3 when no
// XdndStatus came in time; 4 when no XdndFinished came in time after the
// drop; 2 for bad usage, no display, or a target that takes no XDND drops.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr long kOurVersion = 5;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreer {
  void operator()(void* p) const { XFree(p); }
};

struct Options {
  std::optional<Window> window;
  std::optional<std::string> name;
  std::optional<std::pair<int, int>> at;
  long timeout_ms = 5000;
  std::string uri;
};

struct Atoms {
  Atom aware, proxy, selection, enter, position, status, leave, drop, finished, type_list, action_copy;
  Atom uri_list, text_plain, targets, wm_name, utf8, timestamp_probe;

  explicit Atoms(Display* d) {
    auto a = [d](const char* n) { return XInternAtom(d, n, False); };
    aware = a("XdndAware");
    proxy = a("XdndProxy");
    selection = a("XdndSelection");
    enter = a("XdndEnter");
    position = a("XdndPosition");
    status = a("XdndStatus");
    leave = a("XdndLeave");
    drop = a("XdndDrop");
    finished = a("XdndFinished");
    type_list = a("XdndTypeList");
    action_copy = a("XdndActionCopy");
    uri_list = a("text/uri-list");
    text_plain = a("text/plain");
    targets = a("TARGETS");
    wm_name = a("WM_NAME");
    utf8 = a("UTF8_STRING");
    timestamp_probe = a("_QX_XDND_TIME");
  }
};

std::string atom_name(Display* d, Atom atom) {
  if (atom == None) return "None";
  std::unique_ptr<char, XFreer> name(XGetAtomName(d, atom));
  return name ? name.get() : "?";
}

std::optional<Window> parse_window(const char* text) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || value == 0) return std::nullopt;
  return static_cast<Window>(value);
}

std::optional<std::pair<int, int>> parse_point(const char* text) {
  int x = 0, y = 0;
  char tail = 0;
  if (std::sscanf(text, "%d,%d%c", &x, &y, &tail) != 2) return std::nullopt;
  return std::make_pair(x, y);
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--window" && has_value) {
      o.window = parse_window(argv[++i]);
      if (!o.window) return std::nullopt;
    } else if (arg == "--name" && has_value) {
      o.name = argv[++i];
    } else if (arg == "--at" && has_value) {
      o.at = parse_point(argv[++i]);
      if (!o.at) return std::nullopt;
    } else if (arg == "--timeout" && has_value) {
      o.timeout_ms = std::strtol(argv[++i], nullptr, 10);
      if (o.timeout_ms <= 0) return std::nullopt;
    } else if (!arg.starts_with("--") && o.uri.empty()) {
      o.uri = arg;
    } else {
      return std::nullopt;
    }
  }
  if (o.uri.empty() || (!o.window && !o.name && !o.at)) return std::nullopt;
  return o;
}

std::vector<Window> children_top_first(Display* d, Window parent) {
  Window root_return = 0, parent_return = 0;
  Window* list = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(d, parent, &root_return, &parent_return, &list, &count) == 0) return out;
  std::unique_ptr<Window, XFreer> owned(list);
  for (unsigned int i = count; i > 0; --i) out.push_back(list[i - 1]);  // the server lists bottom first
  return out;
}

std::optional<long> xdnd_version(Display* d, const Atoms& atoms, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atoms.aware, 0, 1, False, XA_ATOM, &type, &format, &items, &after, &data) != Success)
    return std::nullopt;
  std::unique_ptr<unsigned char, XFreer> owned(data);
  if (type != XA_ATOM || format != 32 || items < 1) return std::nullopt;
  return static_cast<long>(*reinterpret_cast<Atom*>(data));
}

std::optional<Window> window_property(Display* d, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) != Success)
    return std::nullopt;
  std::unique_ptr<unsigned char, XFreer> owned(data);
  if (type != XA_WINDOW || format != 32 || items < 1) return std::nullopt;
  return static_cast<Window>(*reinterpret_cast<Window*>(data));
}

// The first window, searching down from `parent`, whose WM_NAME is `name`.
std::optional<Window> find_by_name(Display* d, Window parent, const std::string& name, int depth) {
  for (Window w : children_top_first(d, parent)) {
    char* raw = nullptr;
    if (XFetchName(d, w, &raw) != 0 && raw != nullptr) {
      std::unique_ptr<char, XFreer> owned(raw);
      if (name == raw) return w;
    }
    if (depth > 0) {
      if (auto found = find_by_name(d, w, name, depth - 1)) return found;
    }
  }
  return std::nullopt;
}

// The XDND-aware window at a root point: the topmost mapped child of the
// root holding the point, or the aware window inside it (a window manager's
// frame holds the client).
std::optional<Window> find_at(Display* d, const Atoms& atoms, Window root, int x, int y) {
  for (Window w : children_top_first(d, root)) {
    XWindowAttributes attr{};
    if (XGetWindowAttributes(d, w, &attr) == 0 || attr.map_state != IsViewable || attr.c_class != InputOutput)
      continue;
    if (x < attr.x || y < attr.y || x >= attr.x + attr.width || y >= attr.y + attr.height) continue;
    if (xdnd_version(d, atoms, w)) return w;
    for (Window inner : children_top_first(d, w)) {
      if (xdnd_version(d, atoms, inner)) return inner;
    }
    return w;
  }
  return std::nullopt;
}

// A server timestamp, taken from the PropertyNotify our own change causes:
// the selection and the XDND messages carry real times, as ICCCM asks.
Time server_time(Display* d, const Atoms& atoms, Window source) {
  XChangeProperty(d, source, atoms.timestamp_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  XWindowEvent(d, source, PropertyChangeMask, &ev);
  return ev.xproperty.time;
}

class Exchange {
 public:
  Exchange(Display* d, const Atoms& atoms, Window source, Window target, Window deliver_to, long version,
           std::string uri)
      : d_(d), atoms_(atoms), source_(source), target_(target), deliver_to_(deliver_to), version_(version),
        uri_(std::move(uri)) {}

  void send(Atom type, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.display = d_;
    ev.xclient.window = target_;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(source_);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(d_, deliver_to_, False, NoEventMask, &ev);
    XFlush(d_);
  }

  // Handles events until `done` holds or `timeout_ms` passes; false on time-out.
  template <typename Done>
  bool pump_until(Done done, long timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = ConnectionNumber(d_);
    while (!done()) {
      while (XPending(d_) > 0 && !done()) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      if (done()) break;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(fd, &fds);
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      select(fd + 1, &fds, nullptr, nullptr, &tv);
    }
    return true;
  }

  bool got_status() const { return status_seen_; }
  bool got_finished() const { return finished_seen_; }

 private:
  void handle(const XEvent& ev) {
    if (ev.type == ClientMessage && ev.xclient.message_type == atoms_.status) {
      if (static_cast<Window>(ev.xclient.data.l[0]) != target_) return;
      status_seen_ = true;
      bool accept = (ev.xclient.data.l[1] & 1) != 0;
      Atom action = version_ >= 2 ? static_cast<Atom>(ev.xclient.data.l[4]) : None;
      std::printf("status accept=%d action=%s\n", accept ? 1 : 0, atom_name(d_, action).c_str());
    } else if (ev.type == ClientMessage && ev.xclient.message_type == atoms_.finished) {
      if (static_cast<Window>(ev.xclient.data.l[0]) != target_) return;
      finished_seen_ = true;
      if (version_ >= 5) {
        bool success = (ev.xclient.data.l[1] & 1) != 0;
        Atom action = success ? static_cast<Atom>(ev.xclient.data.l[2]) : None;
        std::printf("finished success=%d action=%s\n", success ? 1 : 0, atom_name(d_, action).c_str());
      } else {
        std::printf("finished success=? action=?\n");
      }
    } else if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    }
    std::fflush(stdout);
  }

  void answer(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d_;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    // Obsolete clients name no property: the target atom stands in.
    Atom property = req.property != None ? req.property : req.target;
    bool served = false;
    if (req.selection == atoms_.selection) {
      if (req.target == atoms_.targets) {
        Atom offered[] = {atoms_.targets, atoms_.uri_list, atoms_.text_plain};
        XChangeProperty(d_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 3);
        served = true;
      } else if (req.target == atoms_.uri_list || req.target == atoms_.text_plain) {
        std::string body = req.target == atoms_.uri_list ? uri_ + "\r\n" : uri_;
        XChangeProperty(d_, req.requestor, property, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
        served = true;
      }
    }
    reply.xselection.property = served ? property : None;
    XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
    XFlush(d_);
    std::printf("request %s %s\n", atom_name(d_, req.target).c_str(), served ? "served" : "refused");
  }

  Display* d_;
  const Atoms& atoms_;
  Window source_;
  Window target_;
  Window deliver_to_;
  long version_;
  std::string uri_;
  bool status_seen_ = false;
  bool finished_seen_ = false;
};

int usage() {
  std::fprintf(stderr,
               "usage: qx-xdnd-drop (--window ID | --name NAME | --at X,Y) [--at X,Y] [--timeout MS] URI\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parse_args(argc, argv);
  if (!options) return usage();
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "qx-xdnd-drop: cannot open display\n");
    return 2;
  }
  Display* d = display.get();
  Atoms atoms(d);
  Window root = DefaultRootWindow(d);

  std::optional<Window> target = options->window;
  if (!target && options->name) target = find_by_name(d, root, *options->name, 2);
  if (!target && options->at) target = find_at(d, atoms, root, options->at->first, options->at->second);
  if (!target) {
    std::fprintf(stderr, "qx-xdnd-drop: no target window found\n");
    return 2;
  }
  std::optional<long> their_version = xdnd_version(d, atoms, *target);
  if (!their_version) {
    std::fprintf(stderr, "qx-xdnd-drop: window 0x%lx takes no XDND drops (no XdndAware)\n", *target);
    return 2;
  }
  long version = std::min(kOurVersion, *their_version);

  int x = 0, y = 0;
  if (options->at) {
    x = options->at->first;
    y = options->at->second;
  } else {
    XWindowAttributes attr{};
    Window child = 0;
    if (XGetWindowAttributes(d, *target, &attr) == 0 ||
        !XTranslateCoordinates(d, *target, root, attr.width / 2, attr.height / 2, &x, &y, &child)) {
      std::fprintf(stderr, "qx-xdnd-drop: cannot read window 0x%lx\n", *target);
      return 2;
    }
  }

  // A proxy, when the target names one that names itself, gets the messages.
  Window deliver_to = *target;
  if (auto proxy = window_property(d, *target, atoms.proxy)) {
    auto self = window_property(d, *proxy, atoms.proxy);
    if (self && *self == *proxy) deliver_to = *proxy;
  }

  XSetWindowAttributes sa{};
  sa.event_mask = PropertyChangeMask;
  Window source = XCreateWindow(d, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                                &sa);
  Time now = server_time(d, atoms, source);
  XSetSelectionOwner(d, atoms.selection, source, now);
  if (XGetSelectionOwner(d, atoms.selection) != source) {
    std::fprintf(stderr, "qx-xdnd-drop: could not own XdndSelection\n");
    return 2;
  }
  Atom types[] = {atoms.uri_list, atoms.text_plain};
  XChangeProperty(d, source, atoms.type_list, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(types),
                  2);
  std::printf("target 0x%lx version %ld at %d,%d\n", *target, version, x, y);
  std::fflush(stdout);

  Exchange exchange(d, atoms, source, *target, deliver_to, version, options->uri);
  exchange.send(atoms.enter, version << 24, static_cast<long>(atoms.uri_list), static_cast<long>(atoms.text_plain),
                None);
  exchange.send(atoms.position, 0, (static_cast<long>(x) << 16) | (y & 0xffff), static_cast<long>(now),
                static_cast<long>(atoms.action_copy));
  if (!exchange.pump_until([&] { return exchange.got_status(); }, options->timeout_ms)) {
    std::printf("status none\n");
    exchange.send(atoms.leave, 0, 0, 0, 0);
    XSync(d, False);
    return 3;
  }
  exchange.send(atoms.drop, 0, static_cast<long>(now), 0, 0);
  if (!exchange.pump_until([&] { return exchange.got_finished(); }, options->timeout_ms)) {
    std::printf("finished none\n");
    std::fflush(stdout);
    return 4;
  }
  return 0;
}
