#pragma once
// Sealing keys in the user's default keyring through the Secret Service (libsecret). Never shows
// a prompt: a keyring that is locked or missing counts as no keyring, as a service that would ask
// the user in the middle of a connect cannot be waited for.

#include <memory>
#include <string>

#include "common/error.hpp"
#include "platform/linux/sealing_key_bytes.hpp"

namespace orvik::platform {

class SecretServiceKeys {
public:
    // The keyring, or nullptr with `why_not` set when none is usable (no session bus, no Secret
    // Service, no default keyring, a locked one). An error only when the service fails otherwise.
    static Result<std::unique_ptr<SecretServiceKeys>> connect(std::string& why_not);
    ~SecretServiceKeys();
    SecretServiceKeys(const SecretServiceKeys&) = delete;
    SecretServiceKeys& operator=(const SecretServiceKeys&) = delete;

    // False when the keyring holds no key of that id.
    Result<bool> find(const std::string& id, SealingKey& key);
    // Stores the key under its id, replacing an item of the same id.
    Status store(const std::string& id, const SealingKey& key);

private:
    struct Handles;
    explicit SecretServiceKeys(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

}  // namespace orvik::platform
