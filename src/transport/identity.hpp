#pragma once
// A node's Ed25519 key pair. The node id is the public key; the secret is a 32-byte seed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.hpp"
#include "transport/node_id.hpp"

namespace orvik::transport {

class Identity {
public:
    // A fresh random identity (what generate() returns).
    Identity();
    ~Identity();
    Identity(const Identity&);
    Identity& operator=(const Identity&);

    static Identity generate();
    static Identity from_seed(std::span<const std::uint8_t, 32> seed);
    // The file holds exactly the 32 seed bytes.
    static Result<Identity> load(const std::filesystem::path& path);
    // Loads the file, or creates it (mode 0600, parent folders as needed) with a new identity.
    static Result<Identity> load_or_create(const std::filesystem::path& path);
    // Writes the seed atomically with mode 0600.
    Status save(const std::filesystem::path& path) const;

    const NodeId& node_id() const { return public_key_; }
    // Secret; never log it.
    std::span<const std::uint8_t, 32> seed() const {
        return std::span<const std::uint8_t, 32>(secret_.data(), 32);
    }
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

private:
    struct Blank {};
    explicit Identity(Blank) {}

    std::array<std::uint8_t, 64> secret_{};  // libsodium layout: seed then public key
    NodeId public_key_{};
};

// Checks an Ed25519 signature made by the node `signer`.
bool verify_signature(const NodeId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, 64> signature);

}  // namespace orvik::transport
