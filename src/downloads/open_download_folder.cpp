#include "downloads/open_download_folder.hpp"

#include "platform/file_manager.hpp"

namespace orvik::downloads {

Status open_download_folder(const std::string& path) {
    if (path.empty() || !platform::is_absolute_path(path)) return Error("下载文件路径无效");
    if (auto started = platform::reveal_in_file_manager(path); !started.ok()) {
        return Error("无法打开下载文件夹：" + started.error().text());
    }
    return ok_status();
}

}  // namespace orvik::downloads
