/*
 * Makes, loads, saves and uses a node's signing key pair. New and loaded identities both pass
 * through from_seed(), which derives the two keys from 32 seed bytes, so only the seed has to be
 * stored. load() and save() leave the file access to the secret file helpers. Temporary copies of
 * the seed are wiped after use, and each Identity wipes its own secret when destroyed.
 */
#include "transport/identity.hpp"

#include <sodium.h>

#include <cstdlib>
#include <system_error>

#include "common/path_text.hpp"
#include "transport/secret_file.hpp"

namespace orvik::transport {
namespace {

void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; it fails only without a usable random source.
    if (sodium_init() < 0) std::abort();
}

}  // namespace

// generate() ends in from_seed(), which starts from the Blank constructor. Starting from this one
// instead would recurse without end.
Identity::Identity() {
    *this = generate();
}

Identity::~Identity() {
    sodium_memzero(secret_.data(), secret_.size());
}

Identity::Identity(const Identity& other) : secret_(other.secret_), public_key_(other.public_key_) {}

Identity& Identity::operator=(const Identity& other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    return *this;
}

Identity Identity::generate() {
    ensure_sodium();
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    Identity id = from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return id;
}

Identity Identity::from_seed(std::span<const std::uint8_t, 32> seed) {
    ensure_sodium();
    Identity id{Blank{}};
    crypto_sign_seed_keypair(id.public_key_.data(), id.secret_.data(), seed.data());
    return id;
}

Result<Identity> Identity::load(const std::filesystem::path& path) {
    // One byte more than a valid file holds, so an overlong file shows up: 32 bytes read is
    // accepted, while a 40-byte file fills all 33 and is refused.
    std::array<std::uint8_t, 33> buf{};
    auto have = detail::read_secret_file(path, buf, "identity file");
    if (!have) {
        sodium_memzero(buf.data(), buf.size());
        return std::move(have).error();
    }
    if (*have != 32) {
        sodium_memzero(buf.data(), buf.size());
        return Error("identity file " + path_to_utf8(path) + " must hold exactly 32 bytes");
    }
    Identity id = from_seed(std::span<const std::uint8_t, 32>(buf.data(), 32));
    sodium_memzero(buf.data(), buf.size());
    return id;
}

// A file that exists but cannot be loaded gives load()'s error and is not replaced, since a new
// key would mean a new node id.
Result<Identity> Identity::load_or_create(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return load(path);
    Identity id = generate();
    if (auto saved = id.save(path); !saved) return std::move(saved).error();
    return id;
}

Status Identity::save(const std::filesystem::path& path) const {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error("cannot create folder " + path_to_utf8(path.parent_path()) + ": " + ec.message());

    // Written under a private temporary name and renamed, so the file is never seen half written
    // or with looser permissions.
    return detail::write_secret_file(path, std::span(secret_.data(), 32), "identity file");
}

// Needs no ensure_sodium(): an Identity starts out in generate() or from_seed(), and both have
// called it.
std::array<std::uint8_t, 64> Identity::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

bool verify_signature(const NodeId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, 64> signature) {
    // Verifying needs no Identity, so this may be the first use of libsodium in the process.
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), signer.data()) == 0;
}

}  // namespace orvik::transport
