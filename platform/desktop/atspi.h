#pragma once
// Accessibility on AT-SPI: the session's accessibility bus (its address from org.a11y.Bus),
// spoken with GDBus, every call with the element's own time-out. Safe from any thread; no main
// loop is needed.
//
// What computer use reads maps onto AT-SPI as follows:
//  - AXRole from the role name through one table (push button AXButton, entry and single-line
//    text AXTextField, ...;
//    any other "AX" plus the role name in CamelCase); password text is AXTextField with the
//    subrole AXSecureTextField and AXProtectedContent true.
//  - AXTitle is Name, AXDescription Description; AXValue the checked state of checkable roles,
//    else the Value interface's current value, else the text (at most kMaxTextCharacters).
//  - AXEnabled, AXModal and AXMinimized are the states enabled, modal and iconified; a "frame"
//    has the subrole AXStandardWindow, a "dialog" AXDialog.
//  - AXPosition and AXSize from the Component's screen extents; AXParent within the same
//    application; children read one by one by index.
//  - The application's AXFocusedWindow is its child in state active, AXFocusedUIElement the
//    element in state focused below it; the system-wide element's is that of the frontmost
//    application. The system-wide hit test starts at the topmost X11 top-level at the point
//    and goes down with GetAccessibleAtPoint.
//  - The process id of an element is the bus's record of its connection.

#include <memory>
#include <string>

#include "platform/accessibility.h"
#include "platform/desktop/x11_desktop.h"

namespace platform::desktop {

inline constexpr std::size_t kMaxTextCharacters = 4096;

// `session_bus` empty: DBUS_SESSION_BUS_ADDRESS at first use (never an autolaunched bus).
std::shared_ptr<Accessibility> atspi_accessibility(std::shared_ptr<X11Desktop> x11, std::string session_bus = {});

// Actions on the elements of atspi_accessibility(); any other element has none. AXPress is the
// Action interface's "click", else "press", else "activate" (DoAction).
std::shared_ptr<AxActions> atspi_actions();

}  // namespace platform::desktop
