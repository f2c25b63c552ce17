/*
 * Converts paths to and from UTF-8, checking the text before a path is built and falling back to
 * ASCII when a path cannot be expressed.
 */
#include "common/path_text.hpp"

#include <exception>

#include "common/text.hpp"

namespace orvik {

std::optional<std::filesystem::path> path_from_utf8(std::string_view text) {
    if (!utf8_length(text)) return std::nullopt;
    try {
        return std::filesystem::path(std::u8string(text.begin(), text.end()));
    } catch (const std::exception&) {
        return std::nullopt;  // valid UTF-8 that the system's names cannot hold
    }
}

std::string path_to_utf8(const std::filesystem::path& path) {
    try {
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        std::string out;
        // The whole path is rebuilt here, so every non-ASCII unit becomes '?', not just the one
        // that failed.
        for (const auto c : path.native())
            out.push_back(static_cast<unsigned long>(c) < 0x80 ? static_cast<char>(c) : '?');
        return out;
    }
}

}  // namespace orvik
