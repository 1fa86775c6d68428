/*
 * Answers what is on an X11 screen (applications, windows, pointer, monitors, pixels) and brings
 * applications forward, through blocking XCB round trips. The methods share one connection, opened
 * at first use and replaced after it breaks; each holds its own reference, so a replacement cannot
 * close it under a running call. Windows are found as client windows, topmost first, and then
 * matched to processes, names and bounds. Coordinates are pixels of the root window. A window may
 * vanish between two requests, so a missing reply is treated as an absent value.
 */
#include "platform/desktop/x11_desktop.h"

#include <gio/gdesktopappinfo.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/png.h"
#include "core/text.h"

namespace platform::desktop {
namespace {

// Owns one XCB reply, which the library allocates with malloc and leaves to the caller. The type
// is deduced from the reply function, and null is allowed: test it before using the arrow.
template <class T>
struct Freed {
  T* p;
  explicit Freed(T* v) : p(v) {}
  ~Freed() { std::free(p); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// How many levels below a window manager's frame the client window may sit.
constexpr int kFrameDepth = 2;

// For a buffer that is replaced while in use, which Freed cannot do.
struct FreeC {
  void operator()(void* p) const { std::free(p); }
};

// A capture reads the screen in bands of about this many bytes.
constexpr std::size_t kCaptureBandBytes = std::size_t{4} << 20;

}  // namespace

// One connection with what is looked up once per server: the screen's root, size and pixel layout,
// the extensions and the atoms. Its helpers take no lock.
struct X11Desktop::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::uint16_t width = 0, height = 0;
  xcb_visualtype_t visual{};
  std::uint8_t depth = 0;
  std::uint8_t bits_per_pixel = 0;
  bool has_res = false;
  bool has_randr = false;
  // 0 where the server did not answer; cardinals() then reads the property as absent.
  xcb_atom_t active_window = 0, client_list_stacking = 0, wm_pid = 0, wm_state = 0, window_type = 0,
             type_desktop = 0, type_dock = 0;

  ~Connection() {
    // xcb_connect returns an object even when it fails, so a failed connection has to be closed
    // here too.
    if (c) xcb_disconnect(c);
  }

  xcb_atom_t atom(const char* name) {
    // The 0 asks the server to create the atom if nobody has yet, so a name no window manager uses
    // still gets a valid number.
    Freed reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                      nullptr));
    return reply ? reply->atom : 0;
  }

  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t property) {
    std::vector<std::uint32_t> out;
    if (!property) return out;
    // The length counts units of four bytes, so at most 4096 values are read.
    Freed reply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                                       nullptr));
    // Format 32 is the one whose data may be read as 32-bit values; another format is taken as no
    // value.
    if (!reply || reply->format != 32) return out;
    auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.p));
    // The length is in bytes: 12 bytes are 3 values.
    out.assign(data, data + xcb_get_property_value_length(reply.p) / 4);
    return out;
  }

  // WM_CLASS: instance and class, both empty when the window has none.
  std::optional<std::pair<std::string, std::string>> wm_class(xcb_window_t w) {
    Freed reply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                                       nullptr));
    // An absent or empty property is nullopt, not a pair of empty strings: client_of tells a
    // client window from a frame by this.
    if (!reply || reply->format != 8 || xcb_get_property_value_length(reply.p) == 0) return std::nullopt;
    std::string raw(static_cast<const char*>(xcb_get_property_value(reply.p)),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply.p)));
    // The property is two strings, each ended by a zero byte: "xterm\0XTerm\0" gives "xterm" and
    // "XTerm". Without a zero byte the whole text is the instance and the class is empty.
    auto nul = raw.find('\0');
    std::string instance = raw.substr(0, nul);
    std::string klass = nul == std::string::npos ? "" : raw.substr(nul + 1);
    if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
    return std::pair{instance, klass};
  }

  std::vector<xcb_window_t> children(xcb_window_t w) {
    std::vector<xcb_window_t> out;
    Freed reply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!reply) return out;
    auto* kids = xcb_query_tree_children(reply.p);
    out.assign(kids, kids + xcb_query_tree_children_length(reply.p));
    return out;  // bottom to top
  }

  std::optional<xcb_window_t> parent(xcb_window_t w) {
    Freed reply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!reply) return std::nullopt;
    return reply->parent;
  }

  // The client window in a top-level (itself, or below a window manager's frame).
  std::optional<xcb_window_t> client_of(xcb_window_t w, int depth = kFrameDepth) {
    // The window itself is tried first, then its children depth first. With a depth of 2 that
    // reaches grandchildren and stops there.
    if (wm_class(w)) return w;
    if (depth == 0) return std::nullopt;
    for (xcb_window_t child : children(w))
      if (auto found = client_of(child, depth - 1)) return found;
    return std::nullopt;
  }

  bool viewable(xcb_window_t w, bool* override_redirect = nullptr) {
    Freed reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    // A window that is gone is not viewable, and *override_redirect is then left untouched, so
    // callers set it beforehand.
    if (!reply) return false;
    if (override_redirect) *override_redirect = reply->override_redirect;
    // Viewable means the window and its ancestors are all mapped, so a window in an unmapped frame
    // does not count.
    return reply->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  bool desktop_element(xcb_window_t w) {
    for (auto type : cardinals(w, window_type))
      if (type == type_desktop || type == type_dock) return true;
    return false;
  }

  // Client windows of the top-levels, topmost first.
  std::vector<xcb_window_t> toplevels() {
    std::vector<xcb_window_t> out;
    // The window manager's own list holds client windows from bottom to top, hence the reverse
    // walk, and needs no search below frames.
    auto stacking = cardinals(root, client_list_stacking);
    if (!stacking.empty()) {
      for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
        if (viewable(*it)) out.push_back(*it);
      return out;
    }
    // Without such a list the root's children are walked instead. Override-redirect windows, which
    // menus and tooltips use to bypass the window manager, are left out, and a frame is traded for
    // its client.
    auto kids = children(root);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      bool override_redirect = false;
      if (!viewable(*it, &override_redirect) || override_redirect) continue;
      if (auto client = client_of(*it)) out.push_back(*client);
    }
    return out;
  }

  std::optional<pid_t> pid(xcb_window_t w) {
    // The X-Resource extension is asked first because there the server itself names the local
    // process; _NET_WM_PID is only what the client wrote on its window.
    if (has_res) {
      xcb_res_client_id_spec_t request{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      Freed reply(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &request), nullptr));
      if (reply) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.p); it.rem; xcb_res_client_id_value_next(&it)) {
          // The reply may carry other kinds of id, and an id may come without a value; both are
          // passed over.
          if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
          if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
          auto value = *xcb_res_client_id_value_value(it.data);
          if (value > 0) return static_cast<pid_t>(value);
        }
      }
    }
    auto v = cardinals(w, wm_pid);
    if (!v.empty() && v[0] > 0) return static_cast<pid_t>(v[0]);
    return std::nullopt;
  }

  std::optional<Rect> bounds(xcb_window_t w) {
    Freed geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    // The geometry's own x and y are relative to the parent, often a frame, so the window's corner
    // (0, 0) is translated to the root instead.
    Freed at(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr));
    if (!geometry || !at) return std::nullopt;
    return Rect{static_cast<double>(at->dst_x), static_cast<double>(at->dst_y),
                static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
  }

  std::optional<xcb_window_t> focused_toplevel() {
    auto active = cardinals(root, active_window);
    // The window manager's answer is preferred; 0 means it sees no active window, and the input
    // focus is asked next.
    if (!active.empty() && active[0] != 0) return client_of(active[0]);
    Freed focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
    xcb_window_t w = focus->focus;
    // The focus may sit on a window deep inside the application, so the walk climbs until the
    // parent is the root, then looks down again for the client. 64 steps bound the walk.
    for (int guard = 0; guard < 64; ++guard) {
      auto up = parent(w);
      if (!up) return std::nullopt;
      if (*up == root) return client_of(w);
      w = *up;
    }
    return std::nullopt;
  }
};

// Kept apart from Connection because it guards the replacement of the connection itself.
struct X11Desktop::Lock {
  std::mutex mutex;
};

namespace {

std::string desktop_entry_name(const std::string& instance) {
  if (instance.empty()) return {};
  // The instance is tried as it stands and then in lower case: "XTerm" looks for XTerm.desktop,
  // then xterm.desktop. An entry without a name does not end the search.
  for (std::string id : {instance, core::ascii_lower(instance)}) {
    GDesktopAppInfo* info = g_desktop_app_info_new((id + ".desktop").c_str());
    if (!info) continue;
    std::string name = g_app_info_get_name(G_APP_INFO(info)) ? g_app_info_get_name(G_APP_INFO(info)) : "";
    g_object_unref(info);
    if (!name.empty()) return name;
  }
  return {};
}

bool has_extension(xcb_connection_t* c, xcb_extension_t* ext) {
  // This reply is cached by the connection and belongs to it, so it must not be freed.
  const xcb_query_extension_reply_t* reply = xcb_get_extension_data(c, ext);
  return reply && reply->present;
}

}  // namespace

X11Desktop::X11Desktop(std::string display) : display_(std::move(display)), lock_(std::make_unique<Lock>()) {}
// Defined here, where Lock and Connection are complete types, as the owning pointer to Lock needs.
X11Desktop::~X11Desktop() = default;

std::shared_ptr<X11Desktop::Connection> X11Desktop::connection() {
  std::lock_guard lock(lock_->mutex);
  // An XCB error state is permanent, so a broken connection is dropped and a new one opened; calls
  // still holding the old one keep it alive until they return.
  if (conn_ && !xcb_connection_has_error(conn_->c)) return conn_;
  conn_.reset();
  std::string name = display_;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return nullptr;
    name = env;
  }
  auto conn = std::make_shared<Connection>();
  int screen_number = 0;
  conn->c = xcb_connect(name.c_str(), &screen_number);
  // conn goes out of scope on this and the next early return, which closes it; conn_ stays empty
  // and the next call tries again.
  if (xcb_connection_has_error(conn->c)) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(conn->c);
  auto it = xcb_setup_roots_iterator(setup);
  // The screen number comes from the display name: ":0.1" gives 1, so one step is taken.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  const xcb_screen_t* screen = it.data;
  conn->root = screen->root;
  conn->width = screen->width_in_pixels;
  conn->height = screen->height_in_pixels;
  conn->depth = screen->root_depth;
  // Finds the root window's visual, whose colour masks capture_png needs to take pixels apart.
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) conn->visual = *v.data;
  // Depth counts the bits that carry colour, bits_per_pixel the storage: a depth of 24 is commonly
  // kept in 32 bits.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == conn->depth) conn->bits_per_pixel = f.data->bits_per_pixel;
  conn->has_res = has_extension(conn->c, &xcb_res_id);
  conn->has_randr = has_extension(conn->c, &xcb_randr_id);
  // Atom numbers belong to one server run, so they are looked up again for each new connection.
  conn->active_window = conn->atom("_NET_ACTIVE_WINDOW");
  conn->client_list_stacking = conn->atom("_NET_CLIENT_LIST_STACKING");
  conn->wm_pid = conn->atom("_NET_WM_PID");
  conn->wm_state = conn->atom("WM_STATE");
  conn->window_type = conn->atom("_NET_WM_WINDOW_TYPE");
  conn->type_desktop = conn->atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  conn->type_dock = conn->atom("_NET_WM_WINDOW_TYPE_DOCK");
  // Published last, so that no other call gets a connection whose fields are half filled.
  conn_ = conn;
  return conn_;
}

namespace {

RunningApp app_of(X11Desktop::Connection& conn, xcb_window_t w, pid_t pid) {
  RunningApp app;
  app.pid = pid;
  if (auto cls = conn.wm_class(w)) {
    // The instance name serves as the identifier. The shown name comes from the desktop entry of
    // that id, or else from the window's class.
    app.bundle_id = cls->first;
    app.name = desktop_entry_name(cls->first);
    if (app.name.empty()) app.name = cls->second;
  }
  return app;
}

}  // namespace

std::optional<RunningApp> X11Desktop::frontmost() {
  auto conn = connection();
  if (!conn) return std::nullopt;
  auto window = conn->focused_toplevel();
  if (!window) return std::nullopt;
  auto pid = conn->pid(*window);
  // A window whose process is unknown gives no application at all.
  if (!pid) return std::nullopt;
  return app_of(*conn, *window, *pid);
}

std::vector<RunningApp> X11Desktop::running() {
  std::vector<RunningApp> out;
  auto conn = connection();
  if (!conn) return out;
  for (xcb_window_t w : conn->toplevels()) {
    auto pid = conn->pid(w);
    if (!pid) continue;
    // One entry per process. The windows come topmost first, so an application stands where its
    // highest window is and is named after it.
    if (std::any_of(out.begin(), out.end(), [&](const RunningApp& a) { return a.pid == *pid; })) continue;
    out.push_back(app_of(*conn, w, *pid));
  }
  return out;
}

pid_t X11Desktop::own_pid() { return ::getpid(); }

std::optional<std::vector<WindowInfo>> X11Desktop::on_screen() {
  auto conn = connection();
  // No display is nullopt; a display without windows is an empty list.
  if (!conn) return std::nullopt;
  std::vector<WindowInfo> out;
  for (xcb_window_t w : conn->toplevels()) {
    if (conn->desktop_element(w)) continue;
    WindowInfo info;
    info.id = w;
    // An unknown process does not drop the window here; the owner keeps its default.
    if (auto pid = conn->pid(w)) info.owner = *pid;
    info.bounds = conn->bounds(w);
    out.push_back(info);
  }
  return out;
}

std::optional<std::vector<WindowInfo>> X11Desktop::including(std::uint32_t id) {
  auto conn = connection();
  if (!conn) return std::nullopt;
  std::vector<WindowInfo> out;
  // 0 and the root name no application window: the answer is an empty list, as for a window that
  // does not exist.
  if (id == 0 || id == conn->root) return out;
  Freed attributes(xcb_get_window_attributes_reply(conn->c, xcb_get_window_attributes(conn->c, id), nullptr));
  if (!attributes) return out;  // no such window
  WindowInfo info;
  info.id = id;
  if (auto pid = conn->pid(id)) info.owner = *pid;
  info.bounds = conn->bounds(id);
  out.push_back(info);
  return out;
}

core::Result<Point, CursorError> X11Desktop::position() {
  auto conn = connection();
  if (!conn) return std::unexpected(CursorError::no_source);
  Freed reply(xcb_query_pointer_reply(conn->c, xcb_query_pointer(conn->c, conn->root), nullptr));
  if (!reply) return std::unexpected(CursorError::unreadable);
  return Point{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

std::vector<DisplayInfo> X11Desktop::displays() {
  std::vector<DisplayInfo> out;
  auto conn = connection();
  if (!conn) return out;
  if (conn->has_randr) {
    // The 1 asks for active monitors only.
    Freed reply(xcb_randr_get_monitors_reply(conn->c, xcb_randr_get_monitors(conn->c, conn->root, 1), nullptr));
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.p); it.rem; xcb_randr_monitor_info_next(&it)) {
        DisplayInfo d;
        const xcb_randr_monitor_info_t* m = it.data;
        // The first output identifies the monitor; one without outputs is identified by its name
        // atom.
        d.id = m->nOutput > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
        d.bounds = {static_cast<double>(m->x), static_cast<double>(m->y), static_cast<double>(m->width),
                    static_cast<double>(m->height)};
        d.main = m->primary;
        out.push_back(d);
      }
    }
  }
  // Without RandR, or with no monitor reported, the whole root window is the one display.
  if (out.empty()) {
    out.push_back({0, {0, 0, static_cast<double>(conn->width), static_cast<double>(conn->height)}, true});
    return out;
  }
  // Exactly one step makes the first element the main display: the first is marked if none is
  // primary, otherwise the primary moves to the front and the rest keep their order, so A, B, C
  // with C primary becomes C, A, B.
  auto main = std::find_if(out.begin(), out.end(), [](const DisplayInfo& d) { return d.main; });
  if (main == out.end()) {
    out.front().main = true;
  } else {
    std::rotate(out.begin(), main, main + 1);
  }
  return out;
}

namespace {

// The mask 0xff0000 gives 16. Zero is handled apart because counting its trailing zeros is
// undefined.
int shift_of(std::uint32_t mask) { return mask ? __builtin_ctz(mask) : 0; }

}  // namespace

core::Result<std::string> X11Desktop::capture_png(const Rect& area) {
  auto conn = connection();
  if (!conn) return core::fail(kScreenCaptureUnavailable);
  if (!(std::isfinite(area.x) && std::isfinite(area.y) && std::isfinite(area.width) &&
        std::isfinite(area.height)) ||
      area.width <= 0 || area.height <= 0)
    return core::fail("invalid capture area");
  // Rounded outward, so a partly covered pixel is included: x 10.4 with width 5.2 spans 10 to 16,
  // six pixels.
  const double x0 = std::floor(area.x), y0 = std::floor(area.y);
  const double x1 = std::ceil(area.x + area.width), y1 = std::ceil(area.y + area.height);
  // Compared as doubles, before the casts below, which would be undefined for values out of range.
  if (x1 - x0 > 32767 || y1 - y0 > 32767) return core::fail("capture area too large");
  // A positive width can still vanish in a double: at x = 1e17, adding 1 changes nothing and the
  // span is 0.
  if (x1 - x0 < 1 || y1 - y0 < 1) return core::fail("invalid capture area");
  const auto width = static_cast<std::uint32_t>(x1 - x0), height = static_cast<std::uint32_t>(y1 - y0);
  // As large as a picture may be to be read back at all.
  if (std::size_t{width} * height > core::kMaxPngPixels) return core::fail("capture area too large");
  // The row loop reads four bytes per pixel and takes colours out by mask, which holds for this
  // layout only.
  if (conn->bits_per_pixel != 32 || conn->visual._class != XCB_VISUAL_CLASS_TRUE_COLOR)
    return core::fail("unsupported screen pixel format");

  // Only the part on the root window is read, a band of rows at a time, and the picture is
  // encoded row by row: the rest is black and never held, so what is held depends on neither
  // the area asked for nor the screen's size.
  const auto clip = [](double v, std::uint16_t limit) {
    return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(limit)));
  };
  // The requested span cut to the root window: from -10 to 100 on a screen 1920 wide, cx0 is 0 and
  // cx1 is 100.
  const int cx0 = clip(x0, conn->width), cx1 = clip(x1, conn->width);
  const int cy0 = clip(y0, conn->height), cy1 = clip(y1, conn->height);
  const int cw = cx1 - cx0;
  const bool on_screen = cw > 0 && cy1 > cy0;
  // At 1920 columns a row takes 7680 bytes, so a band holds 4194304 / 7680 = 546 rows. It is at
  // least one row, however wide the screen.
  const int band_rows = on_screen ? std::max(1, static_cast<int>(kCaptureBandBytes / (std::size_t(cw) * 4))) : 0;
  // Bytes of black before the first screen pixel in a row: x0 = -10 gives 10 * 3 = 30.
  const std::size_t left = on_screen ? static_cast<std::size_t>(cx0 - x0) * 3 : 0;
  const auto& v = conn->visual;
  const int rs = shift_of(v.red_mask), gs = shift_of(v.green_mask), bs = shift_of(v.blue_mask);
  const bool big_endian = xcb_get_setup(conn->c)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

  std::unique_ptr<xcb_get_image_reply_t, FreeC> band;
  int band_top = 0, band_count = 0;  // the root rows the band holds
  const char* failure = nullptr;
  // Replaces the band with the rows from top on, releasing the one before. On failure it leaves
  // the reason in failure, which the caller of the encoder reports.
  auto fetch = [&](int top) {
    band_top = top;
    // The last band is cut at the end of the area: with 1080 rows and bands of 546 the second
    // holds 534.
    band_count = std::min(band_rows, cy1 - top);
    xcb_generic_error_t* error = nullptr;
    band.reset(xcb_get_image_reply(
        conn->c,
        xcb_get_image(conn->c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn->root, static_cast<std::int16_t>(cx0),
                      static_cast<std::int16_t>(top), static_cast<std::uint16_t>(cw),
                      static_cast<std::uint16_t>(band_count), ~0u),
        &error));
    if (error || !band) {
      std::free(error);
      failure = "the screen's pixels cannot be read";
      return false;
    }
    // Checked before any pixel is read, so the row loop stays inside the reply.
    if (xcb_get_image_data_length(band.get()) < cw * band_count * 4) {
      failure = "short screen image";
      return false;
    }
    return true;
  };
  // Called for rows from top to bottom. The band only moves forward, since the test below looks
  // for rows past its end and not for rows before its start.
  auto png = core::png_encode_rows(width, height, 3, [&](std::uint32_t y, std::uint8_t* out) {
    // Black is the default: rows off the screen return as they are, and the others are overwritten
    // only between the left and right edges of the screen.
    std::memset(out, 0, std::size_t{width} * 3);
    const double row = y0 + y;
    if (!on_screen || row < cy0 || row >= cy1) return true;
    const int root_row = static_cast<int>(row);
    if (!band || root_row >= band_top + band_count) {
      if (!fetch(root_row)) return false;
    }
    const std::uint8_t* src =
        xcb_get_image_data(band.get()) + static_cast<std::size_t>(root_row - band_top) * static_cast<std::size_t>(cw) * 4;
    std::uint8_t* dst = out + left;
    for (int col = 0; col < cw; ++col, src += 4, dst += 3) {
      // Assembled byte by byte in the server's order, which need not be this machine's.
      std::uint32_t p = big_endian ? (std::uint32_t{src[0]} << 24 | std::uint32_t{src[1]} << 16 |
                                      std::uint32_t{src[2]} << 8 | src[3])
                                   : (std::uint32_t{src[3]} << 24 | std::uint32_t{src[2]} << 16 |
                                      std::uint32_t{src[1]} << 8 | src[0]);
      // With a red mask of 0xff0000 the pixel 0x336699 gives 0x33; masking comes first, so the
      // shift leaves red alone.
      dst[0] = static_cast<std::uint8_t>((p & v.red_mask) >> rs);
      dst[1] = static_cast<std::uint8_t>((p & v.green_mask) >> gs);
      dst[2] = static_cast<std::uint8_t>((p & v.blue_mask) >> bs);
    }
    return true;
  });
  // A failed read stops the encoder, and its cause is returned in place of the encoder's own
  // error.
  if (!png && failure) return core::fail(failure);
  return png;
}

bool X11Desktop::allowed() {
  auto conn = connection();
  if (!conn) return false;
  xcb_generic_error_t* error = nullptr;
  // Tries the real thing on a single pixel, the root's top left, because a server may refuse to
  // give out its pixels.
  Freed reply(xcb_get_image_reply(
      conn->c, xcb_get_image(conn->c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn->root, 0, 0, 1, 1, ~0u), &error));
  if (error) std::free(error);
  return reply && !error;
}

std::optional<pid_t> X11Desktop::owner_at(Point point) {
  auto conn = connection();
  if (!conn) return std::nullopt;
  for (xcb_window_t w : conn->toplevels()) {
    auto b = conn->bounds(w);
    // The topmost window at the point decides, even when its process is unknown: windows below it
    // are not asked.
    if (b && b->contains(point)) return conn->pid(w);
  }
  return std::nullopt;
}

bool X11Desktop::activate(pid_t pid) {
  auto conn = connection();
  if (!conn) return false;
  std::optional<xcb_window_t> target;
  for (xcb_window_t w : conn->toplevels())
    if (conn->pid(w) == pid) {
      target = w;
      break;
    }
  if (!target) return false;
  const auto wm_check = conn->cardinals(conn->root, conn->atom("_NET_SUPPORTING_WM_CHECK"));
  // A window manager that follows the EWMH convention announces itself through this property, and
  // the request is then its to carry out.
  if (!wm_check.empty() && wm_check[0] != 0 && conn->active_window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = *target;
    message.type = conn->active_window;
    message.data.data32[0] = 2;  // from a pager: honoured ahead of the focus-stealing rules
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root with the substructure masks, which is how it reaches the window manager
    // rather than the window.
    xcb_send_event(conn->c, 0, conn->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
  } else {
    // With nobody to ask, the window is raised and given the focus directly. If it is unmapped
    // later, the focus goes to its parent.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn->c, *target, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(conn->c, XCB_INPUT_FOCUS_PARENT, *target, XCB_CURRENT_TIME);
  }
  // Requests are only queued until something flushes them. Waiting for this reply sends them and
  // shows that the server has handled them; it does not say that the window manager complied.
  Freed sync(xcb_get_input_focus_reply(conn->c, xcb_get_input_focus(conn->c), nullptr));
  return static_cast<bool>(sync);
}

std::shared_ptr<X11Desktop> x11_desktop(std::string display) { return std::make_shared<X11Desktop>(std::move(display)); }

}  // namespace platform::desktop
