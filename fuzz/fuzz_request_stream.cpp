// What a browser connection sends to the local proxy, from anyone who can reach it: never crash;
// the bytes passed on are a prefix of the input, whole or not, however the reads are split.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/request_stream_check.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_request_stream: %s\n", what);
    std::abort();
}

struct Outcome {
    std::string forwarded;
    std::optional<orvik::tunnel::Refusal> refusal;
};

// Reads of `piece` bytes at a time (0: all at once).
Outcome run(std::string_view input, std::size_t piece) {
    orvik::tunnel::RequestStreamCheck check(8088);
    Outcome out;
    while (!input.empty()) {
        std::string_view read = input.substr(0, piece == 0 ? input.size() : piece);
        input.remove_prefix(read.size());
        while (!read.empty()) {
            const auto step = check.feed(read);
            out.forwarded.append(step.forward);
            if (step.refusal) {
                out.refusal = step.refusal;
                return out;
            }
            if (step.consumed == 0 || step.consumed > read.size()) fail("no progress");
            read.remove_prefix(step.consumed);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read size; the rest is the connection's bytes.
    const std::size_t piece = data[0] % 17;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = run(input, 0);
    const Outcome split = run(input, piece);
    if (!input.starts_with(whole.forwarded)) fail("forwarded bytes are not the input's prefix");
    if (whole.forwarded != split.forwarded || whole.refusal != split.refusal)
        fail("the result depends on how the reads are split");
    return 0;
}
