/*
 * Decides from the text of a request head whether it may pass, and how the body after it is
 * framed. request_head_end finds where a head stops; inspect_request_head then splits it into
 * lines, checks the request line, gathers the headers that matter and judges them together.
 * Parsing works on views into the caller's buffer, but the HeadFacts it returns hold plain values
 * and may outlive that buffer. Anything ambiguous is refused rather than repaired, because the
 * next reader of the same bytes might repair it differently. The remaining functions turn a
 * refusal into a log word or a complete HTTP answer.
 */
#include "tunnel/request_host_check.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace orvik::tunnel {

namespace {

// ASCII letters only, so the result does not change with the locale as std::tower would.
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

// The characters HTTP allows in a method or header name. A space is not among them, so "Host : x"
// is refused instead of being read as Host or skipped as an unknown header.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Accepts CRLF and bare LF. Blank lines at the end are dropped but earlier ones stay, so "GET /
// HTTP/1.1\r\nHost: a\r\n\r\n" gives two lines and a head of nothing but blank lines gives none.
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

// Whether a comma-separated header value lists `token` (any letter case).
bool lists_token(std::string_view value, std::string_view token) {
    // "keep-alive, Upgrade" is compared item by item, with the blanks around each item removed;
    // "upgraded" does not match "upgrade".
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (equals_ignoring_case(trim_ows(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// "http://" and one of our loopback names at this port, nothing after: the pages the proxy
// itself serves. Browsers write the scheme in lower case.
bool is_own_origin(std::string_view origin, std::uint16_t proxy_port) {
    constexpr std::string_view kScheme = "http://";
    // An Origin of "null" or with an https scheme ends here and counts as foreign.
    if (!origin.starts_with(kScheme)) return false;
    const std::string_view authority = origin.substr(kScheme.size());
    return authority.find_first_of("/?#") == std::string_view::npos &&
           is_local_authority(authority, proxy_port);
}

std::optional<std::uint64_t> decimal(std::string_view digits) {
    // Eighteen digits stay below 10^18, which fits 64 bits, so from_chars cannot overflow and its
    // result needs no check. Signs, blanks and an empty value are refused.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// One header value remembered, or the request refused when the header comes twice.
bool take_once(std::optional<std::string_view>& slot, std::string_view value) {
    // A repeat counts even when both values are equal; the first value stays in the slot.
    if (slot) return false;
    slot = value;
    return true;
}

}  // namespace

bool is_local_authority(std::string_view authority, std::uint16_t proxy_port) {
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        // Brackets are handled first because the address has colons of its own; cutting
        // "[::1]:8080" at its first colon would leave "[" as the host.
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
    // Five digits reach at most 99999, so the sum cannot overflow. It is kept wider than 16 bits
    // so that 65616 does not wrap round and pass for port 80.
    if (port.size() > 5) return false;
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value == proxy_port;
}

std::optional<std::size_t> request_head_end(std::string_view s, std::size_t scanned) {
    // A blank line completed by new bytes starts at most two bytes before them ("\n\r" + "\n").
    const std::size_t from = scanned > 2 ? scanned - 2 : 0;
    // Looks at what follows each LF: an optional CR and another LF make the blank line. In
    // "a\r\n\r\n" the LF at index 2 is followed by CR at 3 and LF at 4, so the result is 5. If the
    // bytes run out in between, the head is still incomplete.
    for (std::size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
        std::size_t next = i + 1;
        if (next < s.size() && s[next] == '\r') ++next;
        if (next < s.size() && s[next] == '\n') return next + 1;
    }
    return std::nullopt;
}

HeadFacts inspect_request_head(std::string_view head, std::uint16_t proxy_port) {
    // The refusal reported is the first one reached, so the order of the checks below decides the
    // log reason and the status sent. Body framing is filled in only once the admission checks
    // have passed.
    HeadFacts facts;
    const auto refuse = [&](Refusal why) {
        facts.refusal = why;
        return facts;
    };
    // A CR that ends no line: some servers take it for a line end, we would not.
    for (std::size_t cr = head.find('\r'); cr != std::string_view::npos; cr = head.find('\r', cr + 1)) {
        if (cr + 1 >= head.size() || head[cr + 1] != '\n') return refuse(Refusal::Malformed);
    }
    const auto lines = head_lines(head);
    if (lines.empty()) return refuse(Refusal::Host);

    // Request line: method, target, version, one space apart.
    const std::string_view request_line = lines.front();
    const std::size_t first_space = request_line.find(' ');
    const std::size_t last_space = request_line.rfind(' ');
    // Equal positions mean a single space, so a line without a version, such as "GET /", is
    // refused.
    if (first_space == std::string_view::npos || first_space == 0 || last_space == first_space)
        return refuse(Refusal::Host);
    const std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
    // With first and last space as the borders, any extra space ends up in the target and is
    // caught here.
    if (target.empty() || target.find(' ') != std::string_view::npos) return refuse(Refusal::Host);
    const std::string_view method = request_line.substr(0, first_space);
    if (!std::all_of(method.begin(), method.end(), is_tchar)) return refuse(Refusal::Host);
    // A tunnel to elsewhere is nothing a page of the host asks for.
    if (equals_ignoring_case(method, "CONNECT")) return refuse(Refusal::Malformed);

    // These views point into `head`. An unset optional means the header was absent, which is
    // judged differently from one that is present but empty.
    std::optional<std::string_view> host, origin, fetch_site, content_length, transfer_encoding;
    bool upgrade = false, connection_upgrade = false, doubled = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty() || is_ows(line.front())) return refuse(Refusal::Host);  // folded or stray lines
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return refuse(Refusal::Host);
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_tchar)) return refuse(Refusal::Host);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        // A header that decides admission or framing, sent twice: which one would the gateway believe?
        if (equals_ignoring_case(name, "host")) {
            // A second Host is refused at once. The other repeats are only noted in `doubled`, so
            // that a wrong Host or target is still reported as Host.
            if (!take_once(host, value)) return refuse(Refusal::Host);
        } else if (equals_ignoring_case(name, "origin")) {
            doubled |= !take_once(origin, value);
        } else if (equals_ignoring_case(name, "sec-fetch-site")) {
            doubled |= !take_once(fetch_site, value);
        } else if (equals_ignoring_case(name, "content-length")) {
            doubled |= !take_once(content_length, value);
        } else if (equals_ignoring_case(name, "transfer-encoding")) {
            doubled |= !take_once(transfer_encoding, value);
        } else if (equals_ignoring_case(name, "upgrade")) {
            upgrade |= !value.empty();
        } else if (equals_ignoring_case(name, "connection")) {
            // Connection may come on several lines, so the results are joined; a later line
            // without the token does not undo an earlier match.
            connection_upgrade |= lists_token(value, "upgrade");
        }
    }
    if (!host || !is_local_authority(*host, proxy_port)) return refuse(Refusal::Host);
    // An absolute target does not replace the Host check: both have to name this port.
    if (const auto authority = absolute_target_authority(target);
        authority && !is_local_authority(*authority, proxy_port))
        return refuse(Refusal::Host);
    if (doubled) return refuse(Refusal::Malformed);
    // Plain tools send neither header; a browser sends Sec-Fetch-Site on every request it makes.
    if (fetch_site && !equals_ignoring_case(*fetch_site, "same-origin") &&
        !equals_ignoring_case(*fetch_site, "none"))
        return refuse(Refusal::Site);
    if (origin && !is_own_origin(*origin, proxy_port)) return refuse(Refusal::Origin);

    // The body is framed the way the gateway will frame it, or the request goes no further: bytes
    // we took for a body must not be a request the gateway reads unchecked.
    if (transfer_encoding) {
        // Having both framing headers is refused, and so is a list such as "gzip, chunked", since
        // just the single coding "chunked" is followed here.
        if (content_length || !equals_ignoring_case(*transfer_encoding, "chunked"))
            return refuse(Refusal::Malformed);
        facts.chunked = true;
    } else if (content_length) {
        const auto length = decimal(*content_length);
        if (!length) return refuse(Refusal::Malformed);
        facts.content_length = *length;
    }
    // Only a request without a body is taken for a protocol switch: the host's first answer is then
    // the one that tells whether it switched.
    facts.upgrade = upgrade && connection_upgrade && !facts.chunked && facts.content_length == 0;
    return facts;
}

// A complete head of exactly kRequestHeadLimit bytes can pass, but that many bytes without a blank
// line are refused, as no further byte could make the head fit.
HeadVerdict check_request_head(std::string_view received, std::uint16_t proxy_port) {
    const auto end = request_head_end(received);
    if (!end) return received.size() < kRequestHeadLimit ? HeadVerdict::Incomplete : HeadVerdict::Refused;
    if (*end > kRequestHeadLimit) return HeadVerdict::Refused;
    return inspect_request_head(received.substr(0, *end), proxy_port).refusal ? HeadVerdict::Refused
                                                                              : HeadVerdict::Allowed;
}

std::string_view refusal_reason(Refusal refusal) {
    switch (refusal) {
        case Refusal::Host:
            return "host";
        case Refusal::Site:
            return "fetch_site";
        case Refusal::Origin:
            return "foreign_origin";
        case Refusal::Malformed:
            return "malformed";
        case Refusal::PeerUser:
            return "other_user";
        case Refusal::PeerUnknown:
            return "owner_unknown";
    }
    // Reached only by a value outside the enumeration; leaving out a default lets the compiler
    // warn when a new reason is not handled.
    return "unknown";
}

namespace {

// Content-Length is a count of bytes, which size() gives. The bodies are UTF-8 with multi-byte
// characters, so counting characters would make the length too small.
std::string closing_answer(std::string_view status, const std::string& body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "Connection: close\r\n"
           "\r\n" +
           body;
}

}  // namespace

std::string misdirected_request_response() {
    return closing_answer("421 Misdirected Request",
                          "此端口只接受发往 127.0.0.1、localhost 或 [::1] 本端口的请求。\n");
}

std::string refusal_response(Refusal refusal) {
    switch (refusal) {
        case Refusal::Host:
            return misdirected_request_response();
        case Refusal::Malformed:
            return closing_answer("400 Bad Request", "请求格式无法识别。\n");
        // Both reasons share one answer; refusal_reason is what keeps them apart.
        case Refusal::Site:
        case Refusal::Origin:
            return closing_answer("403 Forbidden", "此端口不接受其他网页发来的请求。\n");
        case Refusal::PeerUser:
        case Refusal::PeerUnknown:
            return closing_answer("403 Forbidden", "此端口只接受本机当前用户的连接。\n");
    }
    return closing_answer("403 Forbidden", "请求被拒绝。\n");
}

}  // namespace orvik::tunnel
