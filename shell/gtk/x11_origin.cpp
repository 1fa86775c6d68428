#include "shell/gtk/x11_origin.h"

#include <gdk/x11/gdkx.h>

#include <cmath>

namespace shell {

std::optional<DesktopPoint> x11_content_origin(GtkWindow* window, GtkWidget* content) {
  GtkNative* native = GTK_NATIVE(window);
  GdkSurface* surface = gtk_native_get_surface(native);
  if (!surface || !GDK_IS_X11_SURFACE(surface) || !gtk_widget_get_mapped(content)) return std::nullopt;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  int root_x = 0, root_y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display), 0, 0, &root_x,
                             &root_y, &child))
    return std::nullopt;
  // The widget's place in the window, in logical pixels: its offset from the window widget,
  // plus the window widget's own offset in the surface (client-side shadows and borders).
  double surface_x = 0, surface_y = 0;
  gtk_native_get_surface_transform(native, &surface_x, &surface_y);
  const graphene_point_t zero = GRAPHENE_POINT_INIT(0, 0);
  graphene_point_t at;
  if (!gtk_widget_compute_point(content, GTK_WIDGET(window), &zero, &at)) return std::nullopt;
  const int scale = gdk_surface_get_scale_factor(surface);
  return DesktopPoint{root_x + std::llround((surface_x + at.x) * scale), root_y + std::llround((surface_y + at.y) * scale)};
}

}  // namespace shell
