// Sealing under a random per-user key: in the user's keyring through the Secret Service when one is
// usable, else in a key file in the user's own data folder (mode 0600), where the account's file
// permissions protect it, as DPAPI relies on the account's login.
#include <sodium.h>

#include <string>

#include "platform/credential_sealer.hpp"
#include "platform/linux/sealing_key.hpp"

namespace orvik::platform {
namespace {

constexpr std::uint8_t kBlobVersion = 0x01;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kHeaderBytes = 1 + kNonceBytes;

static_assert(kSealingKeyBytes == 32 && kNonceBytes == 24);

}  // namespace

const std::string& seal_failed_message() {
    static const std::string text = "系统凭据保护失败";
    return text;
}

const std::string& open_failed_message() {
    static const std::string text = "系统凭据解密失败";
    return text;
}

Result<Bytes> seal_for_current_user(const Bytes& plain) {
    SealingKey key;
    if (Status loaded = load_sealing_key(key, KeyUse::Seal); !loaded.ok()) {
        return std::move(loaded).error().context(seal_failed_message());
    }

    Bytes blob(kHeaderBytes + plain.size() + kTagBytes);
    blob[0] = kBlobVersion;
    randombytes_buf(blob.data() + 1, kNonceBytes);
    unsigned long long cipher_len = 0;
    // The version byte is authenticated too, so it cannot be swapped without detection.
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kHeaderBytes, &cipher_len, plain.data(),
                                               plain.size(), blob.data(), 1, nullptr, blob.data() + 1,
                                               key.bytes.data());
    blob.resize(kHeaderBytes + static_cast<std::size_t>(cipher_len));
    return blob;
}

Result<Bytes> open_for_current_user(const Bytes& sealed) {
    if (sealed.size() < kHeaderBytes + kTagBytes) {
        return Error(open_failed_message(), Error("the sealed data is too short"));
    }
    if (sealed[0] != kBlobVersion) {
        return Error(open_failed_message(), Error("the sealed data has an unknown version"));
    }
    SealingKey key;
    if (Status loaded = load_sealing_key(key, KeyUse::Open); !loaded.ok()) {
        return std::move(loaded).error().context(open_failed_message());
    }
    Bytes plain(sealed.size() - kHeaderBytes - kTagBytes);
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &plain_len, nullptr, sealed.data() + kHeaderBytes, sealed.size() - kHeaderBytes,
            sealed.data(), 1, sealed.data() + 1, key.bytes.data()) != 0) {
        return Error(
            open_failed_message(),
            Error("the sealed data does not open with this user's key (another account or damaged data)"));
    }
    plain.resize(static_cast<std::size_t>(plain_len));
    return plain;
}

}  // namespace orvik::platform
