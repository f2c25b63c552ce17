#include "tunnel/request_host_check.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace orvik::tunnel {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The end of the head (just past its blank line), accepting bare LF line ends as well.
std::optional<std::size_t> head_end(std::string_view s) {
    for (std::size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
        std::size_t next = i + 1;
        if (next < s.size() && s[next] == '\r') ++next;
        if (next < s.size() && s[next] == '\n') return next + 1;
    }
    return std::nullopt;
}

std::vector<std::string_view> head_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        head.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// For an absolute-form target ("http://name:port/path") the server goes by its authority, not Host.
std::optional<std::string_view> absolute_target_authority(std::string_view target) {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    for (std::size_t i = 0; i < scheme_end; ++i) {
        const char c = target[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!(alpha || (i > 0 && other))) return std::nullopt;
    }
    std::string_view rest = target.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool is_local_authority(std::string_view authority, std::uint16_t proxy_port) {
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    static constexpr std::array<std::string_view, 3> kLocalNames = {"127.0.0.1", "localhost", "[::1]"};
    if (std::none_of(kLocalNames.begin(), kLocalNames.end(),
                     [&](std::string_view name) { return equals_ignoring_case(host, name); }))
        return false;
    if (port.empty()) return proxy_port == 80;  // "name" and "name:" both mean the default port
    if (port.size() > 5) return false;
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value == proxy_port;
}

HeadVerdict check_request_head(std::string_view received, std::uint16_t proxy_port) {
    const auto end = head_end(received);
    if (!end) return received.size() < kRequestHeadLimit ? HeadVerdict::Incomplete : HeadVerdict::Refused;
    if (*end > kRequestHeadLimit) return HeadVerdict::Refused;
    const auto lines = head_lines(received.substr(0, *end));
    if (lines.empty()) return HeadVerdict::Refused;

    // Request line: method, target, version, one space apart.
    const std::string_view request_line = lines.front();
    const std::size_t first_space = request_line.find(' ');
    const std::size_t last_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == 0 || last_space == first_space)
        return HeadVerdict::Refused;
    const std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
    if (target.empty() || target.find(' ') != std::string_view::npos) return HeadVerdict::Refused;

    std::optional<std::string_view> host;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty() || is_ows(line.front())) return HeadVerdict::Refused;  // folded or stray lines
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return HeadVerdict::Refused;
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_tchar)) return HeadVerdict::Refused;
        if (!equals_ignoring_case(name, "host")) continue;
        if (host) return HeadVerdict::Refused;  // two Hosts: which one would the gateway believe?
        host = trim_ows(line.substr(colon + 1));
    }
    if (!host || !is_local_authority(*host, proxy_port)) return HeadVerdict::Refused;
    if (const auto authority = absolute_target_authority(target);
        authority && !is_local_authority(*authority, proxy_port))
        return HeadVerdict::Refused;
    return HeadVerdict::Allowed;
}

std::string misdirected_request_response() {
    const std::string body = "此端口只接受发往 127.0.0.1、localhost 或 [::1] 本端口的请求。\n";
    return "HTTP/1.1 421 Misdirected Request\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "Connection: close\r\n"
           "\r\n" +
           body;
}

}  // namespace orvik::tunnel
