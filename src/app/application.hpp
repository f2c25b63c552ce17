#pragma once
// orvik-viewer: start-up, the event loop, and the way out.

namespace orvik::app {

// Returns the process exit code: 0 after a quit or a hand-over to the running instance, 1 after
// a start-up failure (reported on stderr as "Orvik Viewer 启动失败: <reason>").
int run_application(int argc, char** argv);

}  // namespace orvik::app
