#include "downloads/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <string_view>

#include "log/event_log.hpp"

namespace orvik::downloads {
namespace {

constexpr long kWaitSeconds = 30;
constexpr long kBufferBytes = 1 << 20;

bool iequals_prefix(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The headers of one response as they arrive, line by line.
struct HeadBlock {
    long status = 0;
    std::optional<std::string> location;
    bool chunked = false;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> content_disposition;
};

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::optional<std::string> origin_of(CURLU* url) {
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    for (auto* text : {&*scheme, &*host}) {
        for (auto& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (*scheme != "http" && *scheme != "https") return std::nullopt;
    return *scheme + "://" + *host + ":" + *port;
}

// Where a Location leads, resolved against the URL that answered with it.
std::optional<std::string> redirect_origin(const char* current, const std::string& location) {
    CurlUrl url(curl_url());
    if (!url || current == nullptr || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return origin_of(url.get());
}

struct Session {
    FetchReceiver& receiver;
    CURL* easy;
    std::string origin;
    HeadBlock block;
    FetchOutcome outcome;
    std::optional<Error> stopped_by;  // the receiver's error that ended the transfer

    bool deliver_head() {
        outcome.head_seen = true;
        ResponseHead head{block.status, block.chunked ? std::nullopt : block.content_length,
                          block.content_disposition};
        Status accepted = receiver.on_head(head);
        if (accepted.ok()) return true;
        stopped_by = std::move(accepted).error();
        return false;
    }

    // The client is about to follow a redirect: only within the origin the download started on, so
    // that a page cannot send the viewer's own fetch to another host's proxy or into the LAN.
    bool redirect_allowed() {
        const char* current = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        const auto target = redirect_origin(current, *block.location);
        if (target && *target == origin) return true;
        write_log_line("download_refused reason=redirect_off_origin origin=" + origin +
                       " target=" + target.value_or("invalid"));
        stopped_by = Error(kRedirectOffOriginText);
        return false;
    }

    // A line of the response head; false stops the transfer.
    bool header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            block = HeadBlock{};
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                std::from_chars(line.data() + space + 1, line.data() + line.size(), block.status);
            }
            return true;
        }
        const std::string_view value = trim(line.substr(std::min(line.find(':') + 1, line.size())));
        if (trim(line).empty()) {
            const bool interim = block.status >= 100 && block.status < 200;
            const bool followed =
                block.location && (block.status == 301 || block.status == 302 || block.status == 303 ||
                                   block.status == 307 || block.status == 308);
            if (followed && !outcome.head_seen && !redirect_allowed()) return false;
            if (interim || followed || outcome.head_seen) return true;
            return deliver_head();
        }
        if (iequals_prefix(line, "location:")) {
            block.location = std::string(value);
        } else if (iequals_prefix(line, "transfer-encoding:")) {
            block.chunked = true;
        } else if (iequals_prefix(line, "content-length:")) {
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec == std::errc{} && end == value.data() + value.size()) block.content_length = length;
        } else if (iequals_prefix(line, "content-disposition:")) {
            block.content_disposition = std::string(value);
        }
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& session = *static_cast<Session*>(user);
    return session.header_line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& session = *static_cast<Session*>(user);
    if (!session.outcome.head_seen && !session.deliver_head()) return 0;
    Status written = session.receiver.on_body(data, size * count);
    if (written.ok()) return size * count;
    session.stopped_by = std::move(written).error();
    return 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Session*>(user)->receiver.stop_requested() ? 1 : 0;
}

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

std::optional<std::string> url_origin(const std::string& url) {
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return origin_of(parsed.get());
}

FetchOutcome http_fetch(const std::string& url, const std::string& origin, FetchReceiver& receiver) {
    init_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return {Error("cannot create the HTTP client")};
    CURL* c = easy.get();
    char error_text[CURL_ERROR_SIZE] = {};
    Session session{receiver, c, origin, {}, {}, std::nullopt};
    if (url_origin(url) != origin) return {Error(kRedirectOffOriginText)};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // No proxy of any kind: neither configured nor from the environment, so 127.0.0.1 is reached directly.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kWaitSeconds);
    // Less than one byte in 30 seconds: the answer or the next piece of body never came.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kWaitSeconds);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferBytes);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &session);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &session);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &session);

    const CURLcode code = curl_easy_perform(c);
    // A response without body bytes still gets its head delivered.
    if (code == CURLE_OK && !session.outcome.head_seen) session.deliver_head();
    FetchOutcome outcome = std::move(session.outcome);
    if (session.stopped_by) {
        outcome.status = std::move(*session.stopped_by);
    } else if (code != CURLE_OK) {
        outcome.status = Error(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
        outcome.body_short = code == CURLE_PARTIAL_FILE;
    }
    return outcome;
}

std::string reason_phrase(long status) {
    static const std::map<long, std::string_view> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    const auto it = phrases.find(status);
    return it == phrases.end() ? std::string("<unknown status code>") : std::string(it->second);
}

}  // namespace orvik::downloads
