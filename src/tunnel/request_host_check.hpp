#pragma once
// Which request heads the local proxy lets through, one complete head at a time. A web page
// elsewhere can point its own name at 127.0.0.1; its requests then carry that name in Host and
// must not reach the host through the tunnel. A page of another site (another host's proxy port
// included) may send requests here blind; the browser marks them with Sec-Fetch-Site and Origin.
// Pure text checks, no I/O.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::tunnel {

// The first request head must fit here and arrive within the deadline.
inline constexpr std::size_t kRequestHeadLimit = 16 * 1024;
inline constexpr std::chrono::seconds kRequestHeadDeadline{10};

enum class HeadVerdict {
    Incomplete,  // no blank line yet, still within the limit: read more
    Allowed,
    Refused,
};

// Why a request is not let through.
enum class Refusal {
    Host,       // Host (or an absolute target) names something other than this loopback port
    Site,       // Sec-Fetch-Site other than same-origin or none
    Origin,     // Origin other than this proxy's own
    Malformed,  // a head or body framing the gateway could read differently than we do
    PeerUser,   // the connection belongs to another user of this machine
    PeerUnknown,
};
// "host", "site", ... for the log line's reason field.
std::string_view refusal_reason(Refusal refusal);

// One complete request head (request line through the blank line), checked.
struct HeadFacts {
    std::optional<Refusal> refusal;
    std::uint64_t content_length = 0;  // body bytes that follow, when not chunked
    bool chunked = false;
    bool upgrade = false;  // asks to carry another protocol after it, if the host agrees (101)
};
HeadFacts inspect_request_head(std::string_view head, std::uint16_t proxy_port);

// Where the head that starts `received` ends (just past its blank line), bare LF line ends
// accepted; nullopt while the blank line has not arrived. `scanned` bytes were looked at before and
// held no blank line: the search resumes near their end.
std::optional<std::size_t> request_head_end(std::string_view received, std::size_t scanned = 0);

// Looks at what the browser sent so far on a fresh connection. Bytes after the head are ignored.
HeadVerdict check_request_head(std::string_view received, std::uint16_t proxy_port);

// A Host value (or an absolute target's authority): 127.0.0.1, localhost or [::1], any letter case,
// with the proxy's port (no port means 80).
bool is_local_authority(std::string_view authority, std::uint16_t proxy_port);

// The whole answer to a refused request; the connection is closed after it.
std::string misdirected_request_response();
// 421 for Host, 400 for a malformed request, 403 otherwise; each a complete closing answer.
std::string refusal_response(Refusal refusal);

}  // namespace orvik::tunnel
