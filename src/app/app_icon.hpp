#pragma once
// The application's icon (windows and tray), drawn at start-up so no image file is needed.

#include <QIcon>

namespace orvik::app {

QIcon app_icon();

}  // namespace orvik::app
