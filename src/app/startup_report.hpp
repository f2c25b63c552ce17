#pragma once
// How a start-up failure reaches the user: one line on stderr, "Orvik Viewer 启动失败: <reason>".

#include <string>

namespace orvik::app {

// Writes the line; returns the exit code 1.
int startup_failure(const std::string& reason);

// Until end_startup(), Qt's fatal messages become our start-up failure (no core dump) and its
// platform notes are held back so that the failure line comes first. Before the QApplication.
void watch_startup_messages();
// Start-up is over: Qt's messages go their usual way again, the held notes first.
void end_startup();

}  // namespace orvik::app
