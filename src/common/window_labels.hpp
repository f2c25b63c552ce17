#pragma once
// The labels of the application's two windows, as commands, shells and scripts name them.

namespace orvik {

inline constexpr const char* kMainWindowLabel = "main";
// Also the window that shows the downloads panel.
inline constexpr const char* kRemoteWindowLabel = "remote";

}  // namespace orvik
