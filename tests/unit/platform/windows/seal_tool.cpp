// seal_tool seal|open IN OUT: the file's bytes sealed for, or opened as, the current user. For the
// test that opens a blob in another Wine prefix. Exit 0 done, 1 refused, 2 usage or file errors.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/credential_sealer.hpp"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) return 2;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const orvik::Bytes input(text.begin(), text.end());
    auto result = mode == "seal" ? orvik::platform::seal_for_current_user(input)
                                 : orvik::platform::open_for_current_user(input);
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", result.error().text().c_str());
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(result->data()), static_cast<std::streamsize>(result->size()));
    return out ? 0 : 2;
}
