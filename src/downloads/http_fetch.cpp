#include "downloads/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "log/event_log.hpp"

namespace orvik::downloads {
namespace {

// Bounds both the connection attempt and a stall during the transfer; the transfer as a whole has
// no time limit.
constexpr long kWaitSeconds = 30;
constexpr long kBufferBytes = 1 << 20;

bool iequals_prefix(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Only the line is lowered, so `name` has to be given in lower case.
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // libcurl hands over header lines with their line ending, which goes here; a blank line thus
    // trims to nothing.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_redirect(long status) {
    // Other 3xx answers, such as 300 and 304, are not followed and reach the receiver as ordinary
    // responses.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The headers of one response as they arrive, line by line.
struct HeadBlock {
    long status = 0;
    // All of them are kept, so that an answer naming several targets can be refused instead of one
    // being picked.
    std::vector<std::string> locations;
    bool chunked = false;
    // Stays empty when the value is not a plain decimal number that fits 64 bits.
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
    // The text belongs to the caller and must be released with curl_free, so it is copied first.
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

// The port of a local proxy origin ("http://127.0.0.1:<port>"): every connection of the fetch goes
// there and nowhere else.
std::optional<std::string> proxy_port(const std::string& origin) {
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    if (!origin.starts_with(kPrefix) || url_origin(origin) != origin) return std::nullopt;
    return origin.substr(kPrefix.size());
}

// A Location resolved against the URL that answered with it.
std::optional<std::string> resolve_location(const std::string& current, std::string_view location) {
    const auto base = boost::urls::parse_uri(current);
    const auto reference = boost::urls::parse_uri_reference(location);
    if (!base || !reference) return std::nullopt;
    boost::urls::url target;
    if (!boost::urls::resolve(*base, *reference, target)) return std::nullopt;
    target.remove_fragment();
    return std::string(target.buffer());
}

// One request of the fetch: the first URL, or a redirect's target.
struct Hop {
    // These references point at variables of http_fetch. `url` is its `current`, which is
    // overwritten once the request is over, so it must not be read after that.
    FetchReceiver& receiver;
    const std::string& origin;
    const std::string& url;
    int redirects_left;
    HeadBlock block;
    FetchOutcome outcome;
    std::optional<Error> stopped_by;  // the receiver's error, or the refused redirect's
    std::optional<std::string> next;  // the redirect to follow after this request

    bool deliver_head() {
        // Set before the receiver answers, so the outcome reports a head even when the receiver
        // refuses it.
        outcome.head_seen = true;
        // A chunked body carries its own framing, so a Content-Length sent beside it is withheld
        // from the receiver.
        ResponseHead head{block.status, block.chunked ? std::nullopt : block.content_length,
                          block.content_disposition};
        Status accepted = receiver.on_head(head);
        if (accepted.ok()) return true;
        stopped_by = std::move(accepted).error();
        return false;
    }

    bool refuse(const char* text, const std::string& reason, const std::string& target) {
        // The log gets the reason and the target; `text` becomes the status of the fetch. The
        // result is false in every case, so callers can return it directly as their order to stop.
        write_log_line("download_refused reason=" + reason + " origin=" + origin + " target=" + target);
        stopped_by = Error(text);
        return false;
    }

    // Only within the origin the download started on, so that a page cannot send the viewer's own
    // fetch to another host's proxy or into the LAN. Its body is never read: the request ends here.
    bool take_redirect() {
        // Needs at least one Location, which header_line checks before the call.
        if (block.locations.size() > 1) return refuse(kSeveralLocationsText, "several_locations", "-");
        const auto target = resolve_location(url, block.locations.front());
        if (!target) return refuse(kInvalidRedirectText, "invalid_redirect", "-");
        const auto target_origin = url_origin(*target);
        // A target whose origin cannot be read compares unequal and is refused as well, so
        // target_origin holds a value below.
        if (target_origin != origin)
            return refuse(kRedirectOffOriginText, "redirect_off_origin", target_origin.value_or("invalid"));
        // The count starts at kMaxRedirects and drops by one per hop, so that many redirects are
        // followed and the next one is refused.
        if (redirects_left == 0) return refuse(kTooManyRedirectsText, "too_many_redirects", *target_origin);
        // Returning false with `next` set and `stopped_by` empty tells the loop to go on with this
        // target.
        next = *target;
        return false;
    }

    // A line of the response head; false stops the transfer.
    bool header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A status line opens a new head. The reset keeps fields of an interim answer, such as
            // 100, out of the final one.
            block = HeadBlock{};
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                // For "HTTP/1.1 206 Partial Content" parsing starts after the first blank and
                // stops at the next, giving 206. An unreadable number leaves the status at 0.
                std::from_chars(line.data() + space + 1, line.data() + line.size(), block.status);
            }
            return true;
        }
        // Without a colon, npos + 1 wraps to 0 and the value is the whole line. Such a line
        // matches none of the names below, since they all end in a colon.
        const std::string_view value = trim(line.substr(std::min(line.find(':') + 1, line.size())));
        if (trim(line).empty()) {
            // An interim answer is not the result: the transfer goes on and the final head
            // follows.
            if (block.status >= 100 && block.status < 200) return true;
            if (is_redirect(block.status) && !block.locations.empty()) return take_redirect();
            // The head goes out once; a later blank line finds head_seen set and is simply
            // accepted. A redirect status without a Location also ends up here.
            return outcome.head_seen || deliver_head();
        }
        if (iequals_prefix(line, "location:")) {
            block.locations.emplace_back(value);
        } else if (iequals_prefix(line, "transfer-encoding:")) {
            // The header's presence counts, whatever its value.
            block.chunked = true;
        } else if (iequals_prefix(line, "content-length:")) {
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            // The whole value has to be digits: for "1024, 1024" parsing stops at the comma and
            // the length stays unknown.
            if (ec == std::errc{} && end == value.data() + value.size()) block.content_length = length;
        } else if (iequals_prefix(line, "content-disposition:")) {
            block.content_disposition = std::string(value);
        }
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    // libcurl aborts the transfer when the returned count differs from what it passed, so 0 means
    // stop.
    return hop.header_line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    // Makes sure that on_head comes before the first on_body, and that a refused head lets no body
    // through.
    if (!hop.outcome.head_seen && !hop.deliver_head()) return 0;
    Status written = hop.receiver.on_body(data, size * count);
    if (written.ok()) return size * count;
    // Kept here because libcurl itself would only report a failed write, not the receiver's
    // reason.
    hop.stopped_by = std::move(written).error();
    return 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // libcurl also calls this while no data arrives, so a stop request takes effect during a
    // stall. `stopped_by` stays empty, and the outcome carries libcurl's own abort message.
    return static_cast<Hop*>(user)->receiver.stop_requested() ? 1 : 0;
}

void init_once() {
    static std::once_flag once;
    // Fetches may start on several threads, and the global setup must run just once, before the
    // first handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> url_origin(const std::string& url) {
    // With no flags set, a text without a scheme fails to parse instead of getting a guessed one,
    // and the result is nullopt.
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return origin_of(parsed.get());
}

FetchOutcome http_fetch(const std::string& url, const std::string& origin, FetchReceiver& receiver) {
    init_once();
    const auto port = proxy_port(origin);
    if (!port) return {Error("not a local proxy origin: " + origin)};
    // The first URL meets the same origin rule as redirect targets do later.
    if (url_origin(url) != origin) return {Error(kRedirectOffOriginText)};
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return {Error("cannot create the HTTP client")};
    CURL* c = easy.get();
    char error_text[CURL_ERROR_SIZE] = {};
    // Whatever host and port a URL names, the connection goes to the proxy: nothing the page or
    // the host answers can make the client connect anywhere else.
    std::unique_ptr<curl_slist, SlistDeleter> connect_to(
        curl_slist_append(nullptr, ("::127.0.0.1:" + *port).c_str()));
    if (!connect_to) return {Error("cannot create the HTTP client")};

    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // No proxy of any kind: neither configured nor from the environment, so 127.0.0.1 is reached directly.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    // Redirects are followed here, one checked hop at a time, never by the client.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not work well with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kWaitSeconds);
    // Less than one byte in 30 seconds: the answer or the next piece of body never came.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kWaitSeconds);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferBytes);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    // Progress calls are off by default, and without this line on_progress would never run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);

    std::string current = url;
    // The handle and the options above serve all hops; only the URL and the pointers to the Hop
    // are renewed.
    for (int redirects_left = kMaxRedirects;; --redirects_left) {
        // A fresh Hop per request, so no header, outcome or error of the previous answer carries
        // over.
        Hop hop{receiver, origin, current, redirects_left, {}, {}, std::nullopt, std::nullopt};
        error_text[0] = '\0';
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
        const CURLcode code = curl_easy_perform(c);
        // Comes before any look at `code`: take_redirect stops the request on purpose, so libcurl
        // reports a failure here.
        if (hop.next) {
            current = std::move(*hop.next);
            continue;
        }
        // A response without body bytes still gets its head delivered.
        if (code == CURLE_OK && !hop.outcome.head_seen) hop.deliver_head();
        FetchOutcome outcome = std::move(hop.outcome);
        // Takes precedence over `code`, which for such a stop holds just a general write error. It
        // can also be set with CURLE_OK, when the late head delivery above is refused.
        if (hop.stopped_by) {
            outcome.status = std::move(*hop.stopped_by);
        } else if (code != CURLE_OK) {
            // libcurl does not fill the buffer for every error, hence the fallback to the general
            // text for the code.
            outcome.status = Error(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
            // The connection ended before the declared number of bytes had arrived.
            outcome.body_short = code == CURLE_PARTIAL_FILE;
        }
        return outcome;
    }
}

std::string reason_phrase(long status) {
    // Built on the first call and shared afterwards; the views point at string literals, so they
    // stay valid.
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
    // Looked up with find, as the table is const and gaps are expected: 299 gives "<unknown status
    // code>".
    const auto it = phrases.find(status);
    return it == phrases.end() ? std::string("<unknown status code>") : std::string(it->second);
}

}  // namespace orvik::downloads
