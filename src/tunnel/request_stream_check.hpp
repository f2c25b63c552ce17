#pragma once
// Every request a browser connection sends, checked on its way to the host (not only the first):
// an incremental HTTP/1.1 request framer for the browser-to-host direction. Heads are held until
// they are complete and admitted; bodies pass by their length or chunking as they come, never
// held. A connection whose first request asks for another protocol (WebSocket) goes opaque only once
// the host has answered it with 101; until then, and for good after any other answer, it stays
// checked. Admitted bytes are passed on unchanged. No I/O: the relay feeds what it read and writes
// what it is told to, and tells what the host answered (SwitchWatch).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/request_host_check.hpp"

namespace orvik::tunnel {

// A chunk-size line (size and extensions) longer than this is refused.
inline constexpr std::size_t kChunkLineLimit = 4096;

struct GateStep {
    std::size_t consumed = 0;  // of the input handed to feed()
    // To be sent on now: part of the input, or a head held from earlier input. Valid until the
    // next call.
    std::string_view forward;
    // Set once a request is refused; nothing after `forward` may reach the host, and every later
    // call refuses again.
    std::optional<Refusal> refusal;
};

class RequestStreamCheck {
public:
    explicit RequestStreamCheck(std::uint16_t proxy_port) : port_(proxy_port) {}

    // Takes some of `input`; call again with the rest until it is used up (or a refusal came).
    GateStep feed(std::string_view input);

    // True between requests with nothing held: the connection's requests so far are all relayed.
    bool at_request_start() const { return state_ == State::Head && held_.empty(); }
    bool opaque() const { return state_ == State::Opaque; }
    // The connection's first request asked to switch protocols and the host has not answered yet.
    bool awaiting_switch() const { return switch_ == Switch::Pending; }
    // The host's answer to that request: 101 or not. Bytes the browser sent before it (a head
    // still held) refuse the connection, since they belong to neither protocol for sure.
    void host_answered(bool switched);

private:
    enum class State {
        Head,          // collecting a request head
        Body,          // `remaining` bytes of a body by Content-Length
        ChunkLine,     // a chunk-size line
        ChunkData,     // `remaining` bytes of chunk data
        ChunkDataEnd,  // the CRLF after chunk data
        Trailer,       // trailer lines after the last chunk, up to an empty line
        Opaque,        // after the host switched protocols: passed as it is
        Refused,
    };

    // Goes through body and framing bytes at the front of `input`; returns how many it took.
    std::size_t pass_framing(std::string_view input);
    // Moves on after an admitted head.
    void enter_body(const HeadFacts& facts);
    // A complete line of chunk framing (without its line end); false refuses.
    bool chunk_line(std::string_view line);
    bool trailer_line(std::string_view line);
    GateStep refuse(GateStep step, Refusal why);

    std::uint16_t port_;
    enum class Switch { None, Pending, Settled };

    State state_ = State::Head;
    Switch switch_ = Switch::None;
    std::uint64_t requests_ = 0;  // heads admitted
    std::uint64_t remaining_ = 0;
    std::string held_;      // a head (or a framing line) that has not fully arrived yet
    std::string released_;  // a held head just admitted, until the next call
    std::size_t trailer_bytes_ = 0;
    Refusal refusal_ = Refusal::Malformed;
};

// Watches the first bytes the host sends back on a connection for the status line "HTTP/1.1 101".
// Decides at the first byte that rules it out; afterwards it is never asked again.
class SwitchWatch {
public:
    // nullopt while undecided; then whether the answer switched protocols.
    std::optional<bool> feed(std::string_view bytes);
    bool decided() const { return decided_; }

private:
    std::size_t matched_ = 0;
    bool decided_ = false;
};

}  // namespace orvik::tunnel
