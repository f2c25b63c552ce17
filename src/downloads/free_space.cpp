/*
 * Compares a folder's free space with a floor in bytes and words the messages for refused and
 * stopped downloads.
 */
#include "downloads/free_space.hpp"

#include <system_error>

#include "common/text.hpp"

namespace orvik::downloads {

bool room_for(const std::filesystem::path& folder, std::uint64_t more, std::uint64_t floor) {
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(folder, ec);
    if (ec) return false;
    // The first test keeps the unsigned subtraction from wrapping around when `more` exceeds the
    // space.
    return space.available >= more && space.available - more >= floor;
}

std::string below_floor_text(std::uint64_t floor) {
    return "下载文件夹的剩余空间不足（须保留 " + size_text(floor) + "），已拒绝";
}

std::string stopped_at_floor_text(std::uint64_t floor) {
    return "下载已停止：下载文件夹的剩余空间将低于 " + size_text(floor);
}

}  // namespace orvik::downloads
