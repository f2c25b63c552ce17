#pragma once
// Which downloads of the remote window the viewer fetches itself, and the name a URL suggests.

#include <optional>
#include <string>
#include <string_view>

namespace orvik::downloads {

struct DownloadUrl {
    std::string text;  // serialised: scheme and host lower-cased, "/" for an empty http(s) path
    std::string path;  // the path as serialised, percent escapes kept, no query or fragment
    bool web = false;  // scheme "http" or "https"
};

// Nullopt when the text is not a URL.
std::optional<DownloadUrl> parse_download_url(std::string_view text);

// Result files of the microscope's web interface (task results, videos, snapshots, z-stacks,
// overlays, cell-tracking exports). Matched on the path's bytes; host and port play no part.
bool is_intercepted(const DownloadUrl& url);

// The last path segment as it stands (escapes kept); "download" when empty or exactly "file".
std::string url_file_name(const DownloadUrl& url);

}  // namespace orvik::downloads
