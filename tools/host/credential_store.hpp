#pragma once
// Access credentials the host accepts, kept in <state dir>/credentials.json.
//
// A credential is "<id>.<secret>": 16 hex digits of id, then 32 random bytes in base64url. Only a
// BLAKE2b-256 hash of the whole text is stored, so the file never holds anything a viewer could
// present. The id part lets a check find its record without trying every hash.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace orvik::host {

inline constexpr std::string_view kCredentialFileName = "credentials.json";
inline constexpr std::chrono::seconds kDefaultCredentialTtl{30 * 24 * 3600};

struct CredentialRecord {
    std::string id;                        // 16 lowercase hex digits
    std::string hash;                      // 64 lowercase hex digits: BLAKE2b-256 of the credential text
    std::uint64_t created = 0;             // unix seconds
    std::uint64_t expires = 0;             // unix seconds; invalid from this second on
    std::optional<std::uint64_t> revoked;  // unix seconds of the revocation

    bool valid_at(std::uint64_t now) const { return !revoked && now < expires; }
};

struct IssuedCredential {
    CredentialRecord record;
    std::string credential;  // the only copy of the secret; shown once, never stored
};

enum class CredentialVerdict { Granted, Malformed, Unknown, WrongSecret, Revoked, Expired };

// Log word for a verdict: "granted", "malformed", "unknown", "wrong_secret", "revoked", "expired".
std::string_view verdict_name(CredentialVerdict verdict);

struct CredentialCheck {
    CredentialVerdict verdict = CredentialVerdict::Malformed;
    std::string id;  // the id part when it was well formed, for logs
};

class CredentialStore {
public:
    explicit CredentialStore(std::filesystem::path state_dir);

    const std::filesystem::path& file() const { return file_; }

    // Every record, oldest first. A missing file is an empty store.
    Result<std::vector<CredentialRecord>> list() const;

    // Adds a fresh credential valid for `ttl` from `now`.
    Result<IssuedCredential> issue(std::chrono::seconds ttl, std::uint64_t now);

    // Marks a credential revoked at `now`; revoking it again keeps the first time.
    Status revoke(std::string_view id, std::uint64_t now);

    // Reads the file afresh on every call, so changes by another process apply to the next check.
    // An unreadable or damaged file is an error; callers refuse access then.
    Result<CredentialCheck> check(std::string_view credential, std::uint64_t now) const;

private:
    template <class Change>
    Status modify(Change&& change);

    std::filesystem::path dir_;
    std::filesystem::path file_;
};

}  // namespace orvik::host
