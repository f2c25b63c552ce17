// Any bytes: parse_config must not crash, and whatever it accepts must survive a save and reload unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "persistence/config_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvik::persistence;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_config(bytes);
    // A refusal is a valid answer; only accepted input goes on to the round trip.
    if (!parsed) return 0;

    auto written = serialize_config(*parsed);
    if (!written) {
        std::fprintf(stderr, "accepted config does not serialise: %s\n", written.error().text().c_str());
        std::abort();
    }
    auto reread = parse_config(*written);
    if (!reread) {
        std::fprintf(stderr, "saved config does not parse: %s\n", reread.error().text().c_str());
        std::abort();
    }
    // Values are compared here, not text, since the input may be laid out differently from what
    // serialize_config writes.
    if (!(*reread == *parsed)) {
        std::fprintf(stderr, "config changed across save and reload\n");
        std::abort();
    }
    // Equal values alone do not prove stable output. The second save is held against the first
    // save, not against the input, so output that varies for the same config is caught.
    auto rewritten = serialize_config(*reread);
    if (!rewritten || *rewritten != *written) {
        std::fprintf(stderr, "saving the reloaded config gives different bytes\n");
        std::abort();
    }
    return 0;
}
