#pragma once
// The script that gives our pages window.orvikShell, built from qwebchannel.js and bridge.js.

#include <QWebEngineScript>

#include "common/error.hpp"

namespace orvik::app {

// Main world, at document creation, top frame only.
Result<QWebEngineScript> bridge_script();

}  // namespace orvik::app
