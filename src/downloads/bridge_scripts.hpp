#pragma once
// The script texts that drive window.__orvikDownloads in the remote page. Text arguments are
// written as JSON string literals (js_string_literal), numbers as plain decimals.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::downloads::scripts {

// Percent for the panel: floor(downloaded / total * 100) capped at 99; 0 when the total is unknown.
std::uint64_t progress_percent(std::uint64_t downloaded, std::uint64_t total);

std::string add(std::string_view id, std::string_view name, std::string_view url);
std::string add_failed(std::string_view id, std::string_view name, std::string_view url);
// total == 0: unknown.
std::string start(std::string_view id, std::string_view name, std::uint64_t total);
std::string progress(std::string_view id, std::uint64_t downloaded, std::uint64_t total);
std::string completion(std::string_view id, std::uint64_t downloaded, std::uint64_t total,
                       std::string_view name, std::string_view saved_path);
// Accepted but waiting for a free slot of its host: still "progressing" (it will run, and can be
// cancelled), its size text says it waits.
std::string waiting(std::string_view id);
std::string cancelled(std::string_view id);
std::string failure(std::string_view id, std::string_view error);

std::string completed_by_url(std::string_view url, std::string_view name, std::uint64_t length,
                             std::string_view saved_path);
std::string failed_by_url(std::string_view url, std::string_view name);
std::string failed_by_url(std::string_view url, std::string_view name, std::string_view error);
std::string incomplete_by_url(std::string_view url);

}  // namespace orvik::downloads::scripts
