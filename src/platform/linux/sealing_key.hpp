#pragma once
// The per-user key that seals credentials on Linux: in the user's keyring through the Secret
// Service when one is usable, else in a key file in the data folder.

#include <sodium.h>

#include <array>

#include "common/error.hpp"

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

enum class KeyUse {
    Seal,  // a missing key is made
    Open,  // a missing key is an error
};

// Finds the data folder's key. A key file meets a usable keyring at most once: the key moves into
// the keyring (stored, read back, and only then the file removed).
Status load_sealing_key(SealingKey& key, KeyUse use);

}  // namespace orvik::platform
