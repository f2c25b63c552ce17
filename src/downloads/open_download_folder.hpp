#pragma once
// The page command behind a download's "打开文件所在目录" button.

#include <string>

#include "common/error.hpp"

namespace orvik::downloads {

// Shows the saved file in the file manager. "下载文件路径无效" for a path that is not absolute (or not
// UTF-8); "无法打开下载文件夹：{}" when no file manager could be started. Whether the file exists is not
// checked.
Status open_download_folder(const std::string& path_text);

}  // namespace orvik::downloads
