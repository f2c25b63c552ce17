#pragma once
// A small secret file (the identity seed), read and written the way the system keeps it private:
// linux/ with mode 0600 and fsync, windows/ with the folder's own access list and a write-through replace.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace orvik::transport::detail {

// `what` names the file in errors ("identity file").
// Reads up to out.size() bytes; returns how many the file held (at most out.size()).
Result<std::size_t> read_secret_file(const std::filesystem::path& path, std::span<std::uint8_t> out,
                                     std::string_view what);

// Writes under a temporary name beside it and renames, so the file is never seen half written.
Status write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string_view what);

}  // namespace orvik::transport::detail
