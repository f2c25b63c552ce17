// The access request a stranger sends first, arriving in pieces of any size: never crash, take
// exactly the request's bytes and nothing after them, and decide the same way whatever the pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "host/access_request.hpp"
#include "host/protocol.hpp"

using orvik::host::AccessRequestParser;
using State = AccessRequestParser::State;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_access_exchange: %s\n", what);
    std::abort();
}

struct Outcome {
    State state;
    std::size_t taken;
    std::string credential;
    std::string detail;
};

// Feeds `stream` in pieces of at most `piece` bytes, as reads of any size would deliver it; the
// stream ends after its last byte.
Outcome parse(std::span<const std::uint8_t> stream, std::size_t piece) {
    AccessRequestParser parser;
    std::size_t taken = 0;
    while (parser.state() == State::NeedMore && taken < stream.size()) {
        const std::size_t wanted = parser.wanted();
        if (wanted == 0) fail("needs more but wants nothing");
        const std::size_t n = std::min(piece, stream.size() - taken);
        const std::size_t took = parser.feed(stream.subspan(taken, n));
        if (took > n || took > wanted) fail("took more than it was given or wanted");
        if (took == 0) fail("took nothing while needing more");
        taken += took;
    }
    if (parser.state() == State::NeedMore) parser.cut_short("end of stream");
    if (parser.wanted() != 0) fail("a decided request still wants bytes");
    return {parser.state(), taken, parser.credential(), parser.detail()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 8;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    const Outcome whole = parse(stream, stream.size() + 1);
    const Outcome pieces = parse(stream, piece);
    if (whole.state != pieces.state || whole.taken != pieces.taken || whole.credential != pieces.credential ||
        whole.detail != pieces.detail) {
        fail("the outcome depends on how the bytes arrived");
    }

    // What the wire format says, decided directly from the bytes.
    if (stream.size() < orvik::host::kAuthHeaderBytes) {
        if (whole.state != State::Malformed) fail("a cut header was accepted");
    } else {
        const std::size_t length = std::size_t{stream[1]} << 8 | stream[2];
        const bool header_ok = stream[0] == orvik::host::kAuthRequestTag && length >= 1 &&
                               length <= orvik::host::kMaxCredentialBytes;
        if (!header_ok) {
            if (whole.state != State::Malformed) fail("a bad header was accepted");
            if (whole.taken != orvik::host::kAuthHeaderBytes) fail("read past a bad header");
        } else if (stream.size() < orvik::host::kAuthHeaderBytes + length) {
            if (whole.state != State::Malformed) fail("a cut credential was accepted");
        } else {
            if (whole.state != State::Complete) fail("a well-formed request was refused");
            if (whole.taken != orvik::host::kAuthHeaderBytes + length)
                fail("took more or less than the request");
            const std::string expected(reinterpret_cast<const char*>(stream.data()) + 3, length);
            if (whole.credential != expected) fail("the credential differs from the bytes sent");
        }
    }
    if (whole.state == State::Malformed && (whole.detail.empty() || !whole.credential.empty())) {
        fail("a refusal without a reason, or with credential bytes kept");
    }
    return 0;
}
