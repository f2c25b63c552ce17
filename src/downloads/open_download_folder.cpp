/*
 * Checks the page's path text before the platform's file manager is asked to show it: text that is
 * not UTF-8, empty or relative ends here with a fixed message.
 */
#include "downloads/open_download_folder.hpp"

#include "common/path_text.hpp"
#include "platform/file_manager.hpp"

namespace orvik::downloads {

Status open_download_folder(const std::string& path_text) {
    const auto path = path_from_utf8(path_text);  // the page's UTF-8, not the system's narrow encoding
    if (!path || path->empty() || !platform::is_absolute_path(*path)) return Error("下载文件路径无效");
    if (auto started = platform::reveal_in_file_manager(*path); !started.ok()) {
        return Error("无法打开下载文件夹：" + started.error().text());
    }
    return ok_status();
}

}  // namespace orvik::downloads
