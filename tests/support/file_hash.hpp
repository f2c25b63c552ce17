#pragma once

#include <filesystem>
#include <string>

namespace orvik::test {

// SHA-256 of a file's bytes as 64 lowercase hex digits, read in pieces; an unreadable file hashes
// as empty, so a comparison with the expected digest fails.
std::string sha256_hex_of_file(const std::filesystem::path& path);

}  // namespace orvik::test
