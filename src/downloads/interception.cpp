/*
 * Parses a URL's text once into a normalised form, then answers two questions from the stored
 * path: whether the viewer takes the download over, and which file name the URL suggests. Neither
 * of those answers parses again, so both depend on the path kept by parsing.
 */
#include "downloads/interception.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace orvik::downloads {

std::optional<DownloadUrl> parse_download_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    boost::urls::url url(*parsed);
    url.normalize_scheme();
    url.normalize_authority();
    const bool web = url.scheme() == "http" || url.scheme() == "https";
    if (web && url.has_authority() && url.encoded_path().empty()) url.set_path_absolute(true);
    return DownloadUrl{std::string(url.buffer()), std::string(url.encoded_path()), web};
}

bool is_intercepted(const DownloadUrl& url) {
    if (!url.web) return false;
    const std::string_view path = url.path;
    auto contains = [&](std::string_view part) { return path.find(part) != std::string_view::npos; };
    return path.ends_with("/file") || contains("/downloads/tasks/") || contains("/timelapse/videos/") ||
           contains("/videos/") || contains("/snapshots/") || contains("/zstack/") ||
           path.ends_with("/overlay-file") ||
           (path.starts_with("/analysis-v1/") && contains("/cell-tracking/exports/") &&
            path.ends_with("/overlay"));
}

// "/runs/7/cells%20a.csv" gives "cells%20a.csv", while "/runs/7/" and "/runs/7/file" both give
// "download".
std::string url_file_name(const DownloadUrl& url) {
    const std::string_view path = url.path;
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "file") return "download";
    return std::string(last);
}

}  // namespace orvik::downloads
