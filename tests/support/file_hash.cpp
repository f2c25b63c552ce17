/*
 * Hashes a file of any size in constant memory by feeding one-megabyte pieces to libsodium's
 * incremental SHA-256.
 */
#include "support/file_hash.hpp"

#include <sodium.h>

#include <fstream>
#include <vector>

#include "common/text.hpp"

namespace orvik::test {

std::string sha256_hex_of_file(const std::filesystem::path& path) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    // The last piece is usually shorter than the buffer and makes read fail, so gcount decides
    // whether it still goes into the hash.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return hex_lower(digest, sizeof digest);
}

}  // namespace orvik::test
