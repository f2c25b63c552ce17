#pragma once
// Fixed names of the desktop application.

namespace orvik::app {

inline constexpr const char* kApplicationId = "com.orvik.viewer";
inline constexpr const char* kDescription = "Orvik Viewer desktop shell for remote microscope access";
// Where the embedded pages are served from: orvik-ui://<window label>/<file>.
inline constexpr const char* kPageScheme = "orvik-ui";
// Invitation links: orvik-viewer://connect?c=...
inline constexpr const char* kLinkScheme = "orvik-viewer";
// The message in front of every fatal start-up error.
inline constexpr const char* kStartupFailurePrefix = "Orvik Viewer 启动失败: ";

}  // namespace orvik::app
