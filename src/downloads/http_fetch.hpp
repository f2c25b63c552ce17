#pragma once
// One HTTP GET on libcurl for the downloads the viewer fetches itself: proxies switched off
// entirely (the URL is the local proxy on 127.0.0.1), no headers added, 30 seconds at most for the
// connection and for each silence while waiting for the answer or for more body data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace orvik::downloads {

struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> content_disposition;
};

// What the transfer does with the response. An error from a callback stops the transfer and
// becomes its result.
class FetchReceiver {
public:
    virtual ~FetchReceiver() = default;
    // Once, after the final response's headers (redirects are followed and not reported).
    virtual Status on_head(const ResponseHead& head) = 0;
    // Body bytes, at most 1 MiB at a time.
    virtual Status on_body(const char* data, std::size_t size) = 0;
    // Polled while waiting, also when the connection is silent; true stops the transfer.
    virtual bool stop_requested() = 0;
};

struct FetchOutcome {
    Status status = ok_status();
    bool head_seen = false;
    // The body ended before its Content-Length; status then holds the client's text.
    bool body_short = false;
};

// The receiver's own error when it stopped the transfer; else the client's description. `origin` is
// a local proxy ("http://127.0.0.1:<port>"): every connection goes to that address and port, and
// redirects are followed here, not by the client, one hop at a time: a single Location resolved
// against the current URL, on `origin` exactly, at most kMaxRedirects of them; anything else ends
// the transfer before a byte of the redirect's body is read.
FetchOutcome http_fetch(const std::string& url, const std::string& origin, FetchReceiver& receiver);

// "http://127.0.0.1:8088" for any http(s) URL on that server: scheme and host in lower case, the
// port always written. Nullopt for other schemes and for text that is not an absolute URL.
std::optional<std::string> url_origin(const std::string& url);

// Redirects followed at most; the next one ends the transfer.
inline constexpr int kMaxRedirects = 5;

// The failure texts of a redirect that is not followed.
inline constexpr const char* kRedirectOffOriginText = "下载被重定向到其他服务器，已停止";
inline constexpr const char* kSeveralLocationsText = "下载的重定向响应含有多个目标地址，已停止";
inline constexpr const char* kInvalidRedirectText = "下载的重定向目标地址无效，已停止";
inline constexpr const char* kTooManyRedirectsText = "下载的重定向次数过多，已停止";

// "Not Found" for 404 and the like; "<unknown status code>" for codes without a standard phrase.
std::string reason_phrase(long status);

}  // namespace orvik::downloads
