// Pairing code text from the user, an invitation link or the credential store: never crash, and a
// code that parses must survive encode -> parse unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/pairing_code.hpp"

using orvik::tunnel::PairingTarget;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_pairing_code: %s\n", what);
    std::abort();
}

// Two results match when both failed with the same error text, or both succeeded with equal
// fields. Relay URLs are compared by their text and in order, so the same URLs in another order
// count as a change.
bool same_target(const orvik::Result<PairingTarget>& a, const orvik::Result<PairingTarget>& b) {
    if (a.ok() != b.ok()) return false;
    if (!a) return a.error().text() == b.error().text();
    if (a->host_node_id != b->host_node_id || a->host_node_id_text != b->host_node_id_text ||
        a->credential != b->credential || a->relay_urls.size() != b->relay_urls.size()) {
        return false;
    }
    // The sizes were found equal above, so an index valid in one list is valid in the other.
    for (std::size_t i = 0; i < a->relay_urls.size(); ++i) {
        if (a->relay_urls[i].buffer() != b->relay_urls[i].buffer()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto payload = orvik::tunnel::parse_pairing_code(text);
    if (!payload) {
        if (payload.error().text().empty()) fail("empty error text");
        return 0;
    }
    // A payload that parses may still fail this check. That is no failure of the run: the error is
    // kept and compared with the second check's result at the end.
    const auto target = orvik::tunnel::check_pairing_payload(*payload);
    if (target && target->host_node_id_text.size() != 64) fail("node id text is not 64 characters");

    // Encoding starts from the payload, not the checked target, so codes the check refuses must
    // survive the round trip too.
    const auto code = orvik::tunnel::encode_pairing_code(*payload);
    if (!code) fail("a parsed payload does not encode");
    const auto again = orvik::tunnel::parse_pairing_code(*code);
    if (!again) fail("the encoded code does not parse");
    if (!(*again == *payload)) fail("the payload changed across encode and parse");
    if (!same_target(target, orvik::tunnel::check_pairing_payload(*again)))
        fail("the checked values changed");
    return 0;
}
