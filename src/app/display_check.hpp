#pragma once
// Whether a graphical session is there before Qt is asked for one (Qt aborts without it).

#include "common/error.hpp"

namespace orvik::app {

// Looks at QT_QPA_PLATFORM, WAYLAND_DISPLAY and DISPLAY; for X11 also opens the display's socket.
Status check_display();

}  // namespace orvik::app
