// Content-Disposition values from the host's web server: never crash; only printable ASCII values
// name a file, a name outside the UTF-8 form is a piece of the value, and the saved name made from
// it stays one plain entry of the folder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloads/file_names.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_content_disposition: %s\n", what);
    std::abort();
}

bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    const auto name = orvik::downloads::content_disposition_name(header);
    if (!name) return 0;
    if (!printable(header)) fail("a name from a value with other bytes than printable ASCII");
    if (header.find("filename*=UTF-8''") == std::string_view::npos &&
        header.find(*name) == std::string_view::npos)
        fail("a plain name that is not part of the value");

    const std::string saved = orvik::downloads::sanitize_file_name(*name);
    if (saved.empty()) fail("an empty saved name");
    for (char c : saved) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos)
            fail("a saved name with a character no folder entry may have");
    }
    if (saved == "." || saved == "..") fail("a saved name that names a folder");
    return 0;
}
