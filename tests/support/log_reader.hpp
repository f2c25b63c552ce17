/*
 * Reads the whole log and splits it into lines, keeping empty ones and a last line that has no
 * newline.
 */
#pragma once
// The texts of the viewer's event log lines, without their "[unix.S.mmm] " stamps.

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvik::test {

inline std::vector<std::string> event_log_texts(const std::filesystem::path& app_dir) {
    std::vector<std::string> texts;
    const std::string all = read_file(app_dir / "logs" / "viewer-ui.log");
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(pos, end - pos);
        const std::size_t text = line.find("] ");
        // Only the first "] " ends the stamp: "[5.2.120] a] b" gives "a] b". A line without one is
        // kept whole.
        texts.push_back(text == std::string::npos ? line : line.substr(text + 2));
        pos = end + 1;
    }
    return texts;
}

}  // namespace orvik::test
