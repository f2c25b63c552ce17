#pragma once
// The sealing key's bytes: what the key file and the keyring store and the loader hands out.

#include <sodium.h>

#include <array>
#include <cstddef>

namespace orvik::platform {

inline constexpr std::size_t kSealingKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// Wipes the key when it leaves scope, whatever path the caller takes.
struct SealingKey {
    std::array<unsigned char, kSealingKeyBytes> bytes{};
    SealingKey() = default;
    SealingKey(const SealingKey&) = delete;
    SealingKey& operator=(const SealingKey&) = delete;
    ~SealingKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace orvik::platform
