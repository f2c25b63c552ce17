// Path messages come from anyone who can send us a UDP datagram or a relay frame: never crash,
// and a body that decodes must encode to a body that decodes to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "transport/identity.hpp"
#include "transport/path_messages.hpp"

using orvik::transport::Identity;
using orvik::transport::detail::decode_path_body;
using orvik::transport::detail::encode_path_body;
using orvik::transport::detail::PathCrypto;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_path_message: %s\n", what);
    std::abort();
}

const Identity& receiver() {
    static const Identity id = Identity::from_seed(std::span<const std::uint8_t, 32>(
        reinterpret_cast<const std::uint8_t*>("fuzz-path-message-receiver-seed!"), 32));
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    // The plain body, as found inside an opened box.
    if (const auto message = decode_path_body(input)) {
        const auto again = decode_path_body(encode_path_body(*message));
        if (!again) fail("a decoded body does not decode after encoding");
        if (!(*again == *message)) fail("a decoded body changes through encode and decode");
    }

    // The whole datagram: header checks and the box must refuse junk without harm.
    static PathCrypto crypto(receiver());
    if (const auto opened = crypto.open(input)) {
        // Only a sender holding a key can seal; the fuzzer cannot forge one. An opened message
        // must still be a sound one.
        if (!decode_path_body(encode_path_body(opened->second))) fail("an opened message does not re-encode");
    }
    return 0;
}
