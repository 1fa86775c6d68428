/*
 * Answers accessibility queries phrased in AX attribute names by calling AT-SPI objects over
 * D-Bus. Service keeps one connection, opened on first use, and hands out Elements, each a bus
 * name with an object path. An Element asks the remote application again for each query and stores
 * only its timeout. A query on the system-wide element goes through the X11 session to a process,
 * from there to that process's application root, and then down the tree. Actions presses the same
 * Elements.
 */
#include "platform/desktop/atspi.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// The path AT-SPI uses for "no object"; make turns it into a null reference.
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";

// Applied separately to the request for the accessibility bus's address and to the registry call
// in usable.
constexpr std::chrono::milliseconds kBusSetupTimeout = 2s;
// Elements read from attributes keep this limit unless told otherwise.
constexpr std::chrono::milliseconds kDefaultTimeout = 6s;
// The focused element is looked for below the focused window in at most this many elements.
constexpr int kFocusSearchBudget = 2000;
// Caps the children tried per element in the focus search, and also the windows of an application
// looked at for focus or a hit test.
constexpr std::size_t kFocusSearchChildren = 256;
// Bounds the bus calls of one hit test. It also ends a descent whose answers go round in a ring,
// such as A, B, A, which comparing neighbours alone would not notice.
constexpr int kMaxHitDepth = 64;

// AtspiStateType bits.
constexpr unsigned kStateActive = 1, kStateChecked = 4, kStateFocused = 12, kStateShowing = 25, kStateSingleLine = 26;
constexpr unsigned kStateEnabled = 8, kStateIconified = 15, kStateModal = 16;

// Each smart pointer takes over a full reference, which is what a call's reply and an unpacked "v"
// value hand out.
struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using Variant = std::unique_ptr<GVariant, Unref>;

// Makes a name for roles missing from the table: "tree item" becomes AXTreeItem, as each separator
// is dropped and the letter after it raised. A role without a letter or digit becomes AXUnknown.
std::string camel_case(std::string_view role) {
  std::string out = "AX";
  bool upper = true;
  for (char ch : role) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return out == "AX" ? "AXUnknown" : out;
}

// A null subrole means the role has none, and AXSubrole then yields no value.
struct RoleMap {
  const char* ax;
  const char* subrole;
};

// The keys are views of string literals, which last as long as the program; a key built at run
// time would dangle.
const std::unordered_map<std::string_view, RoleMap>& role_table() {
  static const std::unordered_map<std::string_view, RoleMap> table = {
      {"push button", {"AXButton", nullptr}},
      {"toggle button", {"AXCheckBox", nullptr}},
      {"check box", {"AXCheckBox", nullptr}},
      {"radio button", {"AXRadioButton", nullptr}},
      {"entry", {"AXTextField", nullptr}},
      {"password text", {"AXTextField", "AXSecureTextField"}},
      {"text", {"AXTextArea", nullptr}},
      {"combo box", {"AXComboBox", nullptr}},
      {"menu item", {"AXMenuItem", nullptr}},
      {"check menu item", {"AXMenuItem", nullptr}},
      {"radio menu item", {"AXMenuItem", nullptr}},
      {"menu", {"AXMenu", nullptr}},
      {"menu bar", {"AXMenuBar", nullptr}},
      {"label", {"AXStaticText", nullptr}},
      {"static", {"AXStaticText", nullptr}},
      {"link", {"AXLink", nullptr}},
      {"frame", {"AXWindow", "AXStandardWindow"}},
      {"window", {"AXWindow", nullptr}},
      {"dialog", {"AXWindow", "AXDialog"}},
      {"application", {"AXApplication", nullptr}},
      {"list", {"AXList", nullptr}},
      {"table", {"AXTable", nullptr}},
      {"image", {"AXImage", nullptr}},
      {"slider", {"AXSlider", nullptr}},
      {"scroll bar", {"AXScrollBar", nullptr}},
      {"tool bar", {"AXToolbar", nullptr}},
      {"page tab list", {"AXTabGroup", nullptr}},
      {"panel", {"AXGroup", nullptr}},
      {"filler", {"AXGroup", nullptr}},
      {"scroll pane", {"AXScrollArea", nullptr}},
      {"progress bar", {"AXProgressIndicator", nullptr}},
  };
  return table;
}

// For these roles AXValue is the checked state as a boolean, whatever interfaces the element
// offers.
bool checkable(std::string_view role) {
  return role == "check box" || role == "toggle button" || role == "radio button" || role == "check menu item" ||
         role == "radio menu item";
}

// The accessibility bus; reopened when it closed.
class Bus {
 public:
  explicit Bus(std::string session) : session_(std::move(session)) {}

  // The lock is held through the blocking setup, so callers arriving together wait and share one
  // connection. The pointer stays owned by conn_ and must not be released by the caller. Null
  // means there is no bus to be had now; the next call tries again.
  GDBusConnection* get() {
    std::lock_guard lock(mutex_);
    if (conn_ && !g_dbus_connection_is_closed(conn_.get())) return conn_.get();
    conn_.reset();
    // A copy is filled in and session_ is left alone, so with an empty session_ each reopening
    // reads the environment afresh.
    std::string session = session_;
    if (session.empty()) {
      const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (!env || !*env || std::string_view(env).starts_with("disabled:")) return nullptr;
      session = env;
    }
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // This connection serves only to ask where the accessibility bus is, and it is dropped on
    // return.
    std::unique_ptr<GDBusConnection, Unref> bus(
        g_dbus_connection_new_for_address_sync(session.c_str(), flags, nullptr, nullptr, nullptr));
    if (!bus) return nullptr;
    Variant reply(g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                              "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                              static_cast<int>(kBusSetupTimeout.count()), nullptr, nullptr));
    if (!reply) return nullptr;
    const gchar* address = nullptr;
    // "&s" lends a pointer into the reply, so the reply has to outlive the connection attempt
    // below.
    g_variant_get(reply.get(), "(&s)", &address);
    conn_.reset(g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr));
    // Losing the accessibility bus must not make GLib end the process; get opens a new connection
    // instead.
    if (conn_) g_dbus_connection_set_exit_on_close(conn_.get(), FALSE);
    return conn_.get();
  }

  // Null stands for no bus, an error, a timeout or a reply of another type. As GIO checks
  // reply_type, callers can unpack a non-null reply with the matching format without testing it
  // again.
  Variant call(const std::string& dest, const std::string& path, const char* iface, const char* method,
               GVariant* params, const char* reply_type, std::chrono::milliseconds timeout) {
    GDBusConnection* conn = get();
    if (!conn) {
      // A sent call would have consumed the floating parameters. Sinking and then releasing them
      // here frees them, so callers need not care whether the call went out.
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return nullptr;
    }
    return Variant(g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface, method, params,
                                               reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()),
                                               nullptr, nullptr));
  }

  // The "(v)" reply type proves only that some value came back, so callers check the type of the
  // inner value before they read it.
  Variant property(const std::string& dest, const std::string& path, const char* iface, const char* name,
                   std::chrono::milliseconds timeout) {
    Variant reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                         "(v)", timeout);
    if (!reply) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    return Variant(inner);
  }

  // The bus daemon answers this, not the application, so it also works for an application that is
  // too busy to reply.
  std::optional<pid_t> pid_of(const std::string& name, std::chrono::milliseconds timeout) {
    Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)", timeout);
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    if (pid == 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  // The applications the registry lists: (bus name, root path).
  std::optional<std::vector<std::pair<std::string, std::string>>> applications(std::chrono::milliseconds timeout) {
    Variant reply = call(kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))", timeout);
    // No answer is kept apart from an empty list, which is returned as a list with no entries.
    if (!reply) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> out;
    GVariantIter* iter = nullptr;
    // The strings read from the iterator are borrowed from the reply and copied into the list
    // while it is still alive.
    g_variant_get(reply.get(), "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.emplace_back(name, path);
    g_variant_iter_free(iter);
    return out;
  }

 private:
  const std::string session_;
  std::mutex mutex_;
  std::unique_ptr<GDBusConnection, Unref> conn_;
};

class Service;

// One remote object, in one of three kinds told apart by its address: the system-wide element, an
// application root, and anything below a root. Name and path are fixed at construction and the
// timeout is atomic, so the limit can be changed while another thread is asking.
class Element final : public AxElement {
 public:
  // An empty `name` is the system-wide element.
  Element(std::shared_ptr<Service> service, std::string name, std::string path)
      : service_(std::move(service)), name_(std::move(name)), path_(std::move(path)) {}

  AxValue attribute(std::string_view attribute) override;
  std::optional<AxChildren> children(std::size_t limit) override;
  std::optional<pid_t> pid() override;
  core::Result<AxRef> element_at(Point point) override;
  void set_timeout(std::chrono::milliseconds timeout) override { timeout_ms_.store(timeout.count()); }
  // Identity is the address within one Service, compared without a bus call, so two Elements made
  // separately for the same object are equal.
  bool same_as(const AxElement& other) const override {
    auto* o = dynamic_cast<const Element*>(&other);
    return o && o->service_ == service_ && o->name_ == name_ && o->path_ == path_;
  }

 private:
  std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeout_ms_.load()); }
  bool system_wide() const { return name_.empty(); }
  bool application_root() const { return path_ == kRootPath; }
  Bus& bus();
  std::string role_name();
  std::optional<std::array<guint32, 2>> states();
  // Also false when the states cannot be read; code that must tell the two apart calls states
  // itself. Bit 25 is word 0 shifted by 25, and bit 33 would be word 1 shifted by 1. Each call is
  // a round trip.
  bool has_state(unsigned bit) {
    auto s = states();
    return s && ((*s)[bit / 32] >> (bit % 32) & 1u);
  }
  std::string text_property(const char* name);
  std::optional<Rect> extents();
  AxRef child(std::int32_t index);
  std::optional<std::int32_t> child_count();
  AxRef make(std::string name, std::string path);
  AxRef focused_window();
  AxRef focused_below(const AxRef& window);
  AxValue value(const std::string& role);
  core::Result<AxRef> descend(AxRef from, Point point);

  std::shared_ptr<Service> service_;
  const std::string name_, path_;
  // A new element starts at the default: make does not hand down the limit of the element it was
  // reached from.
  std::atomic<std::int64_t> timeout_ms_{kDefaultTimeout.count()};
  friend class Actions;
};

// Elements hold a shared pointer to the Service, so it outlives them, and it holds none of them
// back, so no cycle arises. Since that pointer comes from shared_from_this, a Service has to be
// owned by a shared_ptr before it is used.
class Service final : public Accessibility, public std::enable_shared_from_this<Service> {
 public:
  Service(std::shared_ptr<X11Desktop> x11, std::string session) : x11_(std::move(x11)), bus_(std::move(session)) {}

  AxRef application(pid_t pid) override {
    auto apps = bus_.applications(kDefaultTimeout);
    if (!apps) return nullptr;
    // Costs one bus call per listed application until the pid matches. An application that has
    // just left gives no pid, which compares unequal, and is passed over.
    for (const auto& [name, path] : *apps)
      if (bus_.pid_of(name, kDefaultTimeout) == pid) return std::make_shared<Element>(shared_from_this(), name, path);
    return nullptr;
  }
  AxRef system_wide() override {
    // Without a bus no query could be answered, so null is returned rather than an element that
    // yields nothing.
    if (!bus_.get()) return nullptr;
    return std::make_shared<Element>(shared_from_this(), std::string(), std::string());
  }
  bool usable() override {
    auto apps = bus_.applications(kBusSetupTimeout);
    // A registry that answers but lists no application counts as unusable too.
    return apps && !apps->empty();
  }

  Bus& bus() { return bus_; }
  X11Desktop& x11() { return *x11_; }

 private:
  std::shared_ptr<X11Desktop> x11_;
  Bus bus_;
};

Bus& Element::bus() { return service_->bus(); }

// Object references read from replies pass through here, so "no object" reaches the callers as
// null and not as an Element with a dead path.
AxRef Element::make(std::string name, std::string path) {
  if (path.empty() || path == kNullPath) return nullptr;
  return std::make_shared<Element>(service_, std::move(name), std::move(path));
}

// GetRoleName gives the untranslated name, which the keys of role_table depend on. Empty means the
// call failed.
std::string Element::role_name() {
  Variant reply = bus().call(name_, path_, kAccessible, "GetRoleName", nullptr, "(s)", timeout());
  if (!reply) return {};
  const gchar* role = nullptr;
  g_variant_get(reply.get(), "(&s)", &role);
  return role;
}

std::optional<std::array<guint32, 2>> Element::states() {
  Variant reply = bus().call(name_, path_, kAccessible, "GetState", nullptr, "(au)", timeout());
  if (!reply) return std::nullopt;
  std::array<guint32, 2> bits{0, 0};
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(au)", &iter);
  guint32 word = 0;
  // Stops at whichever ends first: words the reply lacks stay zero, and words after the second are
  // ignored.
  for (std::size_t i = 0; i < bits.size() && g_variant_iter_next(iter, "u", &word); ++i) bits[i] = word;
  g_variant_iter_free(iter);
  return bits;
}

// Failure gives an empty string, so AXTitle and AXDescription yield empty text rather than no
// value.
std::string Element::text_property(const char* name) {
  Variant v = bus().property(name_, path_, kAccessible, name, timeout());
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(v.get(), nullptr);
}

std::optional<Rect> Element::extents() {
  // The argument 0 asks for screen coordinates, the space in which element_at compares its point.
  Variant reply = bus().call(name_, path_, kComponent, "GetExtents", g_variant_new("(u)", 0u), "((iiii))", timeout());
  if (!reply) return std::nullopt;
  gint32 x, y, w, h;
  g_variant_get(reply.get(), "((iiii))", &x, &y, &w, &h);
  return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
}

std::optional<std::int32_t> Element::child_count() {
  Variant v = bus().property(name_, path_, kAccessible, "ChildCount", timeout());
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
  // A negative count is taken as zero; otherwise the cast to an unsigned size in children would
  // turn it into a huge number.
  return std::max(0, g_variant_get_int32(v.get()));
}

// Null both for a failed call and for an empty slot. children keeps such nulls in its list, while
// the searches skip them.
AxRef Element::child(std::int32_t index) {
  Variant reply = bus().call(name_, path_, kAccessible, "GetChildAtIndex", g_variant_new("(i)", index), "((so))",
                             timeout());
  if (!reply) return nullptr;
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "((&s&o))", &name, &path);
  return make(name, path);
}

AxRef Element::focused_window() {
  auto count = child_count();
  if (!count) return nullptr;
  for (std::int32_t i = 0; i < *count && i < static_cast<std::int32_t>(kFocusSearchChildren); ++i) {
    auto window = child(i);
    // The cast is sound because child creates nothing but Elements.
    if (window && static_cast<Element&>(*window).has_state(kStateActive)) return window;
  }
  return nullptr;
}

// Depth first, through showing elements only, within a fixed budget.
AxRef Element::focused_below(const AxRef& window) {
  std::vector<AxRef> stack{window};
  // Counts elements taken off the stack, each of which costs at least one bus call, so a huge tree
  // cannot hold the caller without end.
  int budget = kFocusSearchBudget;
  while (!stack.empty() && budget-- > 0) {
    auto current = std::move(stack.back());
    stack.pop_back();
    auto& e = static_cast<Element&>(*current);
    auto s = e.states();
    // An element that does not answer is dropped together with everything below it.
    if (!s) continue;
    auto has = [&](unsigned bit) { return ((*s)[bit / 32] >> (bit % 32) & 1u) != 0; };
    // Focus is tested before visibility, so a focused element is found even if it does not report
    // itself as showing. The window itself is neither returned nor required to be showing.
    if (current != window && has(kStateFocused)) return current;
    if (current != window && !has(kStateShowing)) continue;
    auto count = e.child_count().value_or(0);
    // Pushed from last to first, so the first child is on top of the stack and visited next:
    // children 0, 1, 2 go in as 2, 1, 0 and come out in order.
    for (std::int32_t i = std::min<std::int32_t>(count, kFocusSearchChildren) - 1; i >= 0; --i)
      if (auto c = e.child(i)) stack.push_back(std::move(c));
  }
  return nullptr;
}

// The type of the result follows the element: a boolean for checkable roles, a number for the
// Value interface, a string for the Text interface, and otherwise no value.
AxValue Element::value(const std::string& role) {
  if (checkable(role)) return has_state(kStateChecked);
  Variant ifaces = bus().call(name_, path_, kAccessible, "GetInterfaces", nullptr, "(as)", timeout());
  bool has_value = false, has_text = false;
  if (ifaces) {
    GVariantIter* iter = nullptr;
    g_variant_get(ifaces.get(), "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      has_value |= std::string_view(name) == "org.a11y.atspi.Value";
      has_text |= std::string_view(name) == "org.a11y.atspi.Text";
    }
    g_variant_iter_free(iter);
  }
  // An element with both interfaces reports its number, and a number that cannot be read does not
  // fall back to the text.
  if (has_value) {
    Variant v = bus().property(name_, path_, "org.a11y.atspi.Value", "CurrentValue", timeout());
    if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(v.get());
    return std::monostate{};
  }
  if (has_text) {
    // The range ends at kMaxTextCharacters, so a long document is cut there instead of being sent
    // whole.
    Variant reply = bus().call(name_, path_, "org.a11y.atspi.Text", "GetText",
                               g_variant_new("(ii)", 0, static_cast<gint32>(kMaxTextCharacters)), "(s)", timeout());
    if (!reply) return std::monostate{};
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    return std::string(text);
  }
  return std::monostate{};
}

// An unknown attribute and an unreadable one both give monostate. The kind of element is settled
// first, as the system-wide element has no address to call and an application root answers only a
// few names.
AxValue Element::attribute(std::string_view attribute) {
  if (system_wide()) {
    if (attribute != "AXFocusedUIElement") return std::monostate{};
    // Focus is resolved in steps: the X11 session names the process in front, the registry gives
    // its application, and that application's root searches its own active window. A step without
    // a result ends in no value.
    auto front = service_->x11().frontmost();
    if (!front) return std::monostate{};
    auto app = service_->application(front->pid);
    if (!app) return std::monostate{};
    return static_cast<Element&>(*app).attribute("AXFocusedUIElement");
  }
  if (application_root()) {
    if (attribute == "AXRole") return std::string("AXApplication");
    if (attribute == "AXTitle") return text_property("Name");
    if (attribute == "AXFocusedWindow") {
      if (auto w = focused_window()) return w;
      return std::monostate{};
    }
    if (attribute == "AXFocusedUIElement") {
      auto w = focused_window();
      if (!w) return std::monostate{};
      if (auto f = focused_below(w)) return f;
      return std::monostate{};
    }
    return std::monostate{};
  }
  if (attribute == "AXRole" || attribute == "AXSubrole" || attribute == "AXProtectedContent" ||
      attribute == "AXValue") {
    // Read once for the four attributes that depend on it; without a role none of them has a
    // value.
    const std::string role = role_name();
    if (role.empty()) return std::monostate{};
    auto it = role_table().find(role);
    if (attribute == "AXRole") {
      // Toolkits name single-line entries "text" too; the state tells them from text areas.
      if (role == "text" && has_state(kStateSingleLine)) return std::string("AXTextField");
      return it != role_table().end() ? std::string(it->second.ax) : camel_case(role);
    }
    if (attribute == "AXSubrole") {
      if (it != role_table().end() && it->second.subrole) return std::string(it->second.subrole);
      return std::monostate{};
    }
    if (attribute == "AXProtectedContent") {
      // The attribute is either true or absent; false is not reported.
      if (role == "password text") return true;
      return std::monostate{};
    }
    return value(role);
  }
  if (attribute == "AXTitle") return text_property("Name");
  if (attribute == "AXDescription") return text_property("Description");
  if (attribute == "AXPosition" || attribute == "AXSize") {
    auto r = extents();
    if (!r) return std::monostate{};
    if (attribute == "AXPosition") return Point{r->x, r->y};
    return AxSize{r->width, r->height};
  }
  if (attribute == "AXParent") {
    Variant v = bus().property(name_, path_, kAccessible, "Parent", timeout());
    // The type is checked here because property does not vouch for the value inside the reply.
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(so)"))) return std::monostate{};
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(v.get(), "(&s&o)", &name, &path);
    // The desktop above an application is not part of it.
    if (name_ != name) return std::monostate{};
    if (auto parent = make(name, path)) return parent;
    return std::monostate{};
  }
  if (attribute == "AXEnabled" || attribute == "AXModal" || attribute == "AXMinimized") {
    // Uses states and not has_state, so an element that does not answer gives no value instead of
    // looking disabled or not minimized.
    auto s = states();
    if (!s) return std::monostate{};
    const unsigned bit = attribute == "AXEnabled" ? kStateEnabled : attribute == "AXModal" ? kStateModal : kStateIconified;
    return ((*s)[bit / 32] >> (bit % 32) & 1u) != 0;
  }
  return std::monostate{};
}

std::optional<AxChildren> Element::children(std::size_t limit) {
  if (system_wide()) return std::nullopt;
  auto count = child_count();
  if (!count) return std::nullopt;
  AxChildren out;
  // The count is the full number of children even when limit cuts the list. With 500 children and
  // a limit of 10, count is 500 and first holds 10 entries, each at its own index and null where
  // the child could not be read.
  out.count = static_cast<std::size_t>(*count);
  for (std::size_t i = 0; i < out.count && i < limit; ++i) out.first.push_back(child(static_cast<std::int32_t>(i)));
  return out;
}

std::optional<pid_t> Element::pid() {
  if (system_wide()) return std::nullopt;
  return bus().pid_of(name_, timeout());
}

// Asks the object for what lies at the point, then asks that answer the same, until an object
// names itself, names nothing or stops replying. Fractions of the point are cut off, so 10.7 is
// sent as 10. The calls use the timeout of the element the search was started on.
core::Result<AxRef> Element::descend(AxRef from, Point point) {
  AxRef current = std::move(from);
  for (int depth = 0; depth < kMaxHitDepth; ++depth) {
    auto& e = static_cast<Element&>(*current);
    Variant reply = bus().call(e.name_, e.path_, kComponent, "GetAccessibleAtPoint",
                               g_variant_new("(iiu)", static_cast<gint32>(point.x), static_cast<gint32>(point.y), 0u),
                               "((so))", timeout());
    if (!reply) {
      // Only a failure at the first step is an error; later on, the deepest element reached so far
      // is still a valid answer.
      if (depth == 0) return core::fail("hit test failed");
      break;
    }
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "((&s&o))", &name, &path);
    auto next = make(name, path);
    if (!next || next->same_as(*current)) break;
    current = std::move(next);
  }
  return current;
}

// An error means that the application did not answer; finding nothing at the point is a success
// holding a null reference. The system-wide element and an application root pick a window first,
// while any other element starts the descent at itself.
core::Result<AxRef> Element::element_at(Point point) {
  AxRef app;
  if (system_wide()) {
    auto owner = service_->x11().owner_at(point);
    if (!owner) return AxRef{};
    app = service_->application(*owner);
    if (!app) return AxRef{};
    // Passed on by hand, as elements fresh from the Service carry the default limit.
    app->set_timeout(timeout());
  } else if (application_root()) {
    app = std::make_shared<Element>(service_, name_, path_);
    app->set_timeout(timeout());
  } else {
    return descend(std::make_shared<Element>(service_, name_, path_), point);
  }
  auto& root = static_cast<Element&>(*app);
  auto count = root.child_count();
  if (!count) return core::fail("hit test failed");
  for (std::int32_t i = 0; i < *count && i < static_cast<std::int32_t>(kFocusSearchChildren); ++i) {
    auto window = root.child(i);
    if (!window) continue;
    auto& w = static_cast<Element&>(*window);
    w.set_timeout(timeout());
    auto r = w.extents();
    // Windows are tried in child order and the first match is taken. The rectangle is tested
    // before the state, which saves a call for windows that lie elsewhere.
    if (r && r->contains(point) && w.has_state(kStateShowing)) return descend(window, point);
  }
  return AxRef{};
}

// AXPress is the element's first action named "click", else "press", else "activate", as
// toolkits name the action of buttons, toggles and menu items.
class Actions final : public AxActions {
 public:
  AxActionResult perform(AxElement& element, std::string_view action) override {
    auto* e = dynamic_cast<Element*>(&element);
    // Elements of another implementation and the system-wide one have no object here to act on, so
    // they are turned away before any call.
    if (!e || e->system_wide() || action != "AXPress") return AxActionResult::no_such_action;
    Variant interfaces = e->bus().call(e->name_, e->path_, kAccessible, "GetInterfaces", nullptr, "(as)", e->timeout());
    if (!interfaces) return AxActionResult::unreachable;
    bool acts = false;
    GVariantIter* iter = nullptr;
    g_variant_get(interfaces.get(), "(as)", &iter);
    const gchar* interface = nullptr;
    while (g_variant_iter_next(iter, "&s", &interface)) acts |= std::string_view(interface) == kAction;
    g_variant_iter_free(iter);
    // Settled before the actions are counted, so an element without the Action interface is told
    // apart from one that does not reply.
    if (!acts) return AxActionResult::no_such_action;
    // GetName, not GetActions: the latter lists the names as translated for display.
    Variant count = e->bus().property(e->name_, e->path_, kAction, "NActions", e->timeout());
    if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return AxActionResult::unreachable;
    std::vector<std::string> names;
    for (gint32 i = 0; i < std::min<gint32>(g_variant_get_int32(count.get()), kMaxActions); ++i) {
      Variant name = e->bus().call(e->name_, e->path_, kAction, "GetName", g_variant_new("(i)", i), "(s)", e->timeout());
      // Skipping a name would shift the ones after it, and DoAction is given the position in this
      // list as the action's index.
      if (!name) return AxActionResult::unreachable;
      const gchar* text = nullptr;
      g_variant_get(name.get(), "(&s)", &text);
      names.emplace_back(text);
    }
    // The order of these words decides, not the element's own: with actions "activate" and
    // "click", index 1 is performed.
    for (const char* wanted : {"click", "press", "activate"}) {
      auto it = std::find(names.begin(), names.end(), wanted);
      if (it == names.end()) continue;
      Variant done = e->bus().call(e->name_, e->path_, kAction, "DoAction",
                                   g_variant_new("(i)", static_cast<gint32>(it - names.begin())), "(b)", e->timeout());
      if (!done) return AxActionResult::unreachable;
      gboolean ok = FALSE;
      g_variant_get(done.get(), "(b)", &ok);
      // The element received the request either way; refused is its own answer, unlike
      // unreachable, where no answer came.
      return ok ? AxActionResult::done : AxActionResult::refused;
    }
    return AxActionResult::no_such_action;
  }

 private:
  static constexpr const char* kAction = "org.a11y.atspi.Action";
  static constexpr gint32 kMaxActions = 16;
};

}  // namespace

std::shared_ptr<AxActions> atspi_actions() { return std::make_shared<Actions>(); }

// An empty session_bus makes the connection use DBUS_SESSION_BUS_ADDRESS. Nothing is opened here,
// so an unreachable bus shows only in later calls.
std::shared_ptr<Accessibility> atspi_accessibility(std::shared_ptr<X11Desktop> x11, std::string session_bus) {
  return std::make_shared<Service>(std::move(x11), std::move(session_bus));
}

}  // namespace platform::desktop
