#pragma once
// The per-user key that seals credentials on Linux: in the user's keyring through the Secret
// Service when one is usable, else in a key file in the data folder.

#include "common/error.hpp"
#include "platform/linux/sealing_key_bytes.hpp"

namespace orvik::platform {

enum class KeyUse {
    Seal,  // a missing key is made
    Open,  // a missing key is an error
};

// Finds the data folder's key. A key file meets a usable keyring at most once: the key moves into
// the keyring (stored, read back, and only then the file removed).
Status load_sealing_key(SealingKey& key, KeyUse use);

}  // namespace orvik::platform
