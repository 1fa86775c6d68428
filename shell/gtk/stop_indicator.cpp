/*
 * Puts borderless windows at given desktop rectangles, past the window manager. Strips and buttons
 * are both built by one function, which returns an object that owns the window: dropping that
 * object takes the window off the screen. A button's action lives as long as its signal
 * connection. Without an X11 display the screen list is empty and no panel is made, so callers
 * must expect null.
 */
#include "shell/gtk/stop_indicator.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <gdk/x11/gdkx.h>  // after our headers: Xlib defines Status and Bool

namespace shell {
namespace {

// The indicator's colour: sRGB (0.2, 0.85, 1.0) at 95 %.
constexpr const char* kCss =
    "window.tolvekos-indicator, window.tolvekos-indicator button {"
    " background: rgba(51, 217, 255, 0.95); border-radius: 0; box-shadow: none; }"
    "window.tolvekos-indicator button { border-radius: 8px; color: black; }";

void install_css() {
  static bool installed = false;
  // The style applies to the whole display, so one provider serves every panel; without this check
  // each panel would add another.
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kCss, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

class GtkPanel final : public platform::IndicatorPanel {
 public:
  explicit GtkPanel(GtkWindow* window) : window_(window) {}
  // GTK itself keeps toplevel windows alive, so the window must be destroyed explicitly; its
  // button and the button's action go with it.
  ~GtkPanel() override { gtk_window_destroy(window_); }

 private:
  GtkWindow* window_;
};

struct Click {
  std::function<void()> on_click;
};

void clicked(GtkButton*, gpointer data) {
  // Copied: the action may destroy this very button.
  auto action = static_cast<Click*>(data)->on_click;
  // Calling an empty function would throw, here through GTK's C code.
  if (action) action();
}

// Runs when the signal's closure is released, which happens at the latest when the button is
// destroyed.
void free_click(gpointer data, GClosure*) { delete static_cast<Click*>(data); }

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

// A window at `frame` above everything, mapped; `pass_clicks` empties its input region.
std::unique_ptr<platform::IndicatorPanel> panel(const platform::Rect& frame, GtkWidget* child, bool pass_clicks) {
  Display* xd = x_display();
  if (!xd) {
    if (child) {
      // No window has taken the button, so its reference is still floating. Sinking and then
      // dropping it frees the button, and with it the action attached to its signal.
      g_object_ref_sink(child);
      g_object_unref(child);
    }
    return nullptr;
  }
  install_css();
  // Rounds to the nearest pixel, where a plain cast would cut off: 99.6 becomes 100, not 99.
  const int x = static_cast<int>(std::lround(frame.x)), y = static_cast<int>(std::lround(frame.y));
  const int w = static_cast<int>(std::lround(frame.width)), h = static_cast<int>(std::lround(frame.height));
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_default_size(window, w, h);
  gtk_widget_add_css_class(GTK_WIDGET(window), "tolvekos-indicator");
  if (child) gtk_window_set_child(window, child);
  // Realizing creates the X window without mapping it. The id below needs that window, and
  // override-redirect has to be set before mapping, when a window manager would take it over.
  gtk_widget_realize(GTK_WIDGET(window));
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  const ::Window xid = gdk_x11_surface_get_xid(surface);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(xd, xid, CWOverrideRedirect, &attributes);
  if (pass_clicks) {
    // A region with no area contains no point, so the pointer reaches whatever lies below.
    cairo_region_t* none = cairo_region_create();
    gdk_surface_set_input_region(surface, none);
    cairo_region_destroy(none);
  }
  gtk_widget_set_visible(GTK_WIDGET(window), TRUE);
  // Nothing manages an override-redirect window: it goes where it is put, on top.
  XMoveResizeWindow(xd, xid, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XRaiseWindow(xd, xid);
  // Xlib buffers requests; this sends the move and the raise now rather than with some later call.
  XFlush(xd);
  return std::make_unique<GtkPanel>(window);
}

class GtkStopIndicator final : public platform::StopIndicator {
 public:
  std::vector<platform::Rect> screens() override {
    std::vector<platform::Rect> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !x_display()) return out;
    GdkMonitor* primary = gdk_x11_display_get_primary_monitor(display);
    auto add = [&](GdkMonitor* monitor) {
      GdkRectangle r{};
      gdk_monitor_get_geometry(monitor, &r);
      out.push_back({static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                     static_cast<double>(r.height)});
    };
    // The primary monitor comes first and is skipped in the loop: monitors A and B with B primary
    // give B, A. With no primary they keep the display's order.
    if (primary) add(primary);
    GListModel* monitors = gdk_display_get_monitors(display);
    for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
      auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, i));
      if (monitor != primary) add(monitor);
      // The list hands out a reference of its own for each item; only the numbers are kept.
      g_object_unref(monitor);
    }
    return out;
  }

  std::unique_ptr<platform::IndicatorPanel> strip(const platform::Rect& frame) override {
    return panel(frame, nullptr, true);
  }

  std::unique_ptr<platform::IndicatorPanel> button(const platform::Rect& frame, const std::string& title,
                                                   std::function<void()> on_click) override {
    GtkWidget* button = gtk_button_new_with_label(title.c_str());
    // A click on the button leaves the keyboard focus where it was.
    gtk_widget_set_focus_on_click(button, FALSE);
    // Connected before the panel is built, so that the action is freed with the button even when
    // no panel can be made.
    g_signal_connect_data(button, "clicked", G_CALLBACK(clicked), new Click{std::move(on_click)}, free_click,
                          GConnectFlags{});
    return panel(frame, button, false);
  }
};

}  // namespace

std::shared_ptr<platform::StopIndicator> gtk_stop_indicator() { return std::make_shared<GtkStopIndicator>(); }

}  // namespace shell
