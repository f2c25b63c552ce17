/*
 * Reads file facts with stat, which follows symbolic links, so the answers describe the link's
 * target.
 */
#include <sys/stat.h>

#include "support/file_facts.hpp"

namespace orvik::test {

std::optional<unsigned> unix_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // The mask drops the file type and keeps setuid, setgid and sticky: 0100600 becomes 0600.
    return static_cast<unsigned>(st.st_mode & 07777);
}

std::optional<std::uint64_t> file_object_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_ino);
}

bool replaces_files_held_open() {
    return true;
}

}  // namespace orvik::test
