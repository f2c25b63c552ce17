#pragma once
// File names for saved downloads: what the page suggests or the server declares, made safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::downloads {

// The file-name part of a path the webview proposes, as UTF-8 (invalid sequences become U+FFFD);
// nullopt when the path has none.
std::optional<std::string> path_file_name(const std::filesystem::path& path);

// A name that stays one plain entry inside the folder on Linux and Windows alike: trimmed; the nine
// characters Windows forbids (" * / : < > ? \ |) and control characters become "_"; bidirectional
// and zero-width characters go; leading and trailing dots and blanks go; device names (CON, NUL, COM1, ...)
// get a leading "_"; long names are shortened keeping their extension. Never empty: "download" stands in.
std::string sanitize_file_name(std::string_view name);

// The file name a Content-Disposition value declares (filename*=UTF-8'' first, then filename),
// or nullopt. The result is not yet sanitised.
std::optional<std::string> content_disposition_name(std::string_view header);

// A name split at its last dot. A leading dot alone or an empty tail gives no extension.
struct NameParts {
    std::string stem;
    std::optional<std::string> extension;
};
NameParts split_name(std::string_view name);

// "stem (n).ext", or "stem (n)" without extension; n == 0 is the name itself.
std::string numbered_name(const NameParts& parts, unsigned n);
// The last resort after 999 numbers: "stem-<milliseconds>".
std::string timestamped_name(const NameParts& parts, std::uint64_t millis);
// Where a download is written before it is complete: "report.pdf.part", "report.download.part".
std::string partial_name(std::string_view final_name);

}  // namespace orvik::downloads
