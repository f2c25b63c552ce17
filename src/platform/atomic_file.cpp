#include "platform/atomic_file.hpp"

#include <atomic>
#include <string>

namespace orvik::platform {

std::filesystem::path temp_path_beside(const std::filesystem::path& target, unsigned long pid) {
    static std::atomic<unsigned> counter{0};
    // Joined as paths: the target's name may hold characters the narrow encoding cannot.
    std::filesystem::path name(".");
    name += target.filename();
    name += "." + std::to_string(pid) + "." +
            std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
    return target.parent_path() / name;
}

}  // namespace orvik::platform
