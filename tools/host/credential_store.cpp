/*
 * Keeps the host's credentials in a JSON file and judges the ones presented to it. Nothing is
 * cached: list and check parse the whole file on each call, while issue and revoke hand a callback
 * to modify, which holds a lock across load, change and write. Loading refuses the whole file over
 * one bad entry, so the code behind it can rely on well-formed, unique ids and on hashes of the
 * right length. A check goes from the shape of the text to the id lookup to the hash, and only
 * then to revocation and expiry.
 */
#include "host/credential_store.hpp"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "common/base64url.hpp"
#include "common/json.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "host/file_lock.hpp"
#include "host/state_dir.hpp"

namespace orvik::host {
namespace {

constexpr std::size_t kIdBytes = 8;
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kHashBytes = 32;
// render_store writes this and parse_store demands it, so raising it makes existing files
// unreadable unless the parser learns both. The parser's error text spells the number out
// separately.
constexpr std::int64_t kFileVersion = 1;

// Uppercase is refused, so an id has a single spelling and plain string comparison is enough to
// match it.
bool is_lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The null key makes this a plain hash that depends on the text alone, so it can be compared after
// a restart. issue and check must both pass the full text, id and dot included, or no credential
// would match.
std::array<std::uint8_t, kHashBytes> hash_credential(std::string_view credential) {
    std::array<std::uint8_t, kHashBytes> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(credential.data()),
                       credential.size(), nullptr, 0);
    return out;
}

// Does no checking of its own: the input must be 64 lowercase hex digits, which read_record has
// ensured for loaded records. Each pair of digits gives one byte, high half first: "a3" becomes 10
// * 16 + 3 = 163.
std::array<std::uint8_t, kHashBytes> hex_to_hash(std::string_view hex) {
    std::array<std::uint8_t, kHashBytes> out{};
    auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

// A missing key, a negative number and a fraction all end in the same error; the caller adds which
// credential it was.
Result<std::uint64_t> read_seconds(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_unsigned()) {
        return Error(std::string("\"") + key + "\" must be a non-negative integer");
    }
    return it->get<std::uint64_t>();
}

Result<CredentialRecord> read_record(const Json& item) {
    if (!item.is_object()) return Error("a credential entry is not an object");
    CredentialRecord record;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string() || !is_lower_hex(id->get<std::string>(), 2 * kIdBytes)) {
        return Error("\"id\" must be 16 lowercase hex digits");
    }
    record.id = id->get<std::string>();
    // The id has passed the hex test by now, so the errors below can quote it.
    auto hash = item.find("hash");
    if (hash == item.end() || !hash->is_string() || !is_lower_hex(hash->get<std::string>(), 2 * kHashBytes)) {
        return Error("\"hash\" of " + record.id + " must be 64 lowercase hex digits");
    }
    record.hash = hash->get<std::string>();
    auto created = read_seconds(item, "created");
    if (!created) return created.error().context("credential " + record.id);
    auto expires = read_seconds(item, "expires");
    if (!expires) return expires.error().context("credential " + record.id);
    record.created = *created;
    record.expires = *expires;
    // The key must be present even when its value is null. An entry that lost it is refused rather
    // than taken as not revoked.
    auto revoked = item.find("revoked");
    if (revoked == item.end()) return Error("credential " + record.id + ": \"revoked\" is missing");
    if (!revoked->is_null()) {
        if (!revoked->is_number_unsigned()) {
            return Error("credential " + record.id + ": \"revoked\" must be null or a non-negative integer");
        }
        record.revoked = revoked->get<std::uint64_t>();
    }
    return record;
}

Result<std::vector<CredentialRecord>> parse_store(std::string_view text) {
    auto json = read_json(text);
    if (!json) return std::move(json).error();
    if (!json->is_object()) return Error("the file is not a JSON object");
    auto version = json->find("version");
    if (version == json->end() || !version->is_number_integer() ||
        version->get<std::int64_t>() != kFileVersion) {
        return Error("unsupported \"version\" (expected 1)");
    }
    auto list = json->find("credentials");
    if (list == json->end() || !list->is_array()) return Error("\"credentials\" must be an array");
    std::vector<CredentialRecord> records;
    std::set<std::string> ids;
    for (const Json& item : *list) {
        auto record = read_record(item);
        if (!record) return std::move(record).error();
        // Uniqueness matters to the callers: revoke changes the first match and check uses the
        // last, so with a duplicate a revoked id could still be granted.
        if (!ids.insert(record->id).second) return Error("credential " + record->id + " appears twice");
        records.push_back(std::move(record).value());
    }
    return records;
}

Result<std::string> render_store(const std::vector<CredentialRecord>& records) {
    Json list = Json::array();
    for (const auto& r : records) {
        Json item = Json::object();
        item["id"] = r.id;
        item["hash"] = r.hash;
        item["created"] = r.created;
        item["expires"] = r.expires;
        // An unrevoked record still needs the key, as null, because read_record refuses an entry
        // without it.
        item["revoked"] = json_or_null(r.revoked);
        list.push_back(std::move(item));
    }
    Json root = Json::object();
    root["version"] = kFileVersion;
    root["credentials"] = std::move(list);
    auto text = write_json(root, 2);
    if (!text) return std::move(text).error();
    return *text + "\n";
}

Result<std::vector<CredentialRecord>> load_file(const std::filesystem::path& file) {
    std::error_code ec;
    // The call returns false both for a missing file and for a failed lookup, and only ec tells
    // them apart. If a failed lookup passed for an empty store, modify could go on to replace the
    // existing records with a nearly empty list.
    if (!std::filesystem::exists(file, ec)) {
        if (ec) return Error("cannot read " + path_to_utf8(file) + ": " + ec.message());
        return std::vector<CredentialRecord>{};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("cannot read " + path_to_utf8(file) + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    auto records = parse_store(text.str());
    if (!records) return std::move(records).error().context("damaged credential file " + path_to_utf8(file));
    return records;
}

}  // namespace

std::string_view verdict_name(CredentialVerdict verdict) {
    switch (verdict) {
        case CredentialVerdict::Granted:
            return "granted";
        case CredentialVerdict::Malformed:
            return "malformed";
        case CredentialVerdict::Unknown:
            return "unknown";
        case CredentialVerdict::WrongSecret:
            return "wrong_secret";
        case CredentialVerdict::Revoked:
            return "revoked";
        case CredentialVerdict::Expired:
            return "expired";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new verdict is not handled.
    return "unknown";
}

CredentialStore::CredentialStore(std::filesystem::path state_dir)
    : dir_(std::move(state_dir)), file_(dir_ / kCredentialFileName) {
    // A repeated call returns 1, not an error, so several stores can be built in one process; only
    // a negative result is a failure.
    if (sodium_init() < 0) std::abort();  // no safe randomness: nothing sensible to do
}

Result<std::vector<CredentialRecord>> CredentialStore::list() const {
    return load_file(file_);
}

// The path for every write. The load must happen under the lock: if two processes loaded first and
// locked later, the second write would drop the first one's change. The callback edits the loaded
// records in place, and when it returns an error nothing is written and the file stays as it was.
template <class Change>
Status CredentialStore::modify(Change&& change) {
    if (auto made = ensure_state_dir(dir_); !made) return made;
    FileLock lock(dir_ / "credentials.lock");
    if (!lock.ok())
        return Error("cannot lock " + path_to_utf8(dir_ / "credentials.lock") + ": " + std::strerror(errno));
    auto records = load_file(file_);
    if (!records) return std::move(records).error();
    if (auto changed = change(*records); !changed) return changed;
    auto text = render_store(*records);
    if (!text) return std::move(text).error();
    return write_private_file_atomically(file_, *text);
}

Result<IssuedCredential> CredentialStore::issue(std::chrono::seconds ttl, std::uint64_t now) {
    if (ttl.count() <= 0) return Error("the lifetime must be at least one second");
    const auto ttl_seconds = static_cast<std::uint64_t>(ttl.count());
    // Phrased as a subtraction so that the test itself cannot wrap. With now=1000, a lifetime of
    // the maximum minus 1000 still passes and expires exactly at the maximum; one second more is
    // refused.
    if (ttl_seconds > std::numeric_limits<std::uint64_t>::max() - now)
        return Error("the lifetime is too long");

    IssuedCredential issued;
    // Fills issued from inside the callback, but the caller gets it only if modify also managed to
    // write the file, so no credential is handed out that the store does not hold.
    Status status = modify([&](std::vector<CredentialRecord>& records) -> Status {
        std::array<std::uint8_t, kIdBytes> id{};
        bool fresh = false;
        while (!fresh) {  // 64 random bits: a clash is all but impossible, but cheap to rule out
            randombytes_buf(id.data(), id.size());
            issued.record.id = hex_lower(id.data(), id.size());
            fresh = true;
            // Compares against revoked and expired records too, since their ids stay in the file
            // and must remain unique there.
            for (const auto& r : records) fresh = fresh && r.id != issued.record.id;
        }
        std::array<std::uint8_t, kSecretBytes> secret{};
        randombytes_buf(secret.data(), secret.size());
        issued.credential = issued.record.id + "." + base64url_encode(secret.data(), secret.size());
        // A plain memset on a buffer that is not read again may be optimised away; this call is
        // not. The encoded secret lives on in issued.credential for the caller to show.
        sodium_memzero(secret.data(), secret.size());
        const auto hash = hash_credential(issued.credential);
        issued.record.hash = hex_lower(hash.data(), hash.size());
        issued.record.created = now;
        issued.record.expires = now + ttl_seconds;
        records.push_back(issued.record);
        return ok_status();
    });
    if (!status) return std::move(status).error().context("cannot issue a credential");
    return issued;
}

// An unknown id is an error and leaves the file unwritten. An id that is already revoked counts as
// success.
Status CredentialStore::revoke(std::string_view id, std::uint64_t now) {
    Status status = modify([&](std::vector<CredentialRecord>& records) -> Status {
        for (auto& r : records) {
            if (r.id != id) continue;
            if (!r.revoked) r.revoked = now;
            return ok_status();
        }
        return Error("no credential with id " + std::string(id));
    });
    if (!status) return std::move(status).error().context("cannot revoke the credential");
    return status;
}

// A bad credential is a verdict, not an error: the Result fails only when the file cannot be
// loaded. The verdict starts as Malformed with an empty id, so the early return needs to set
// nothing.
Result<CredentialCheck> CredentialStore::check(std::string_view credential, std::uint64_t now) const {
    CredentialCheck result;
    const std::size_t dot = credential.find('.');
    // Only the id's shape and a non-empty rest are tested, so 16 hex digits followed by a bare dot
    // are malformed (dot=16, size=17). A secret of the wrong length or alphabet passes here and
    // fails at the hash.
    if (dot == std::string_view::npos || !is_lower_hex(credential.substr(0, dot), 2 * kIdBytes) ||
        dot + 1 == credential.size()) {
        return result;  // Malformed
    }
    result.id = std::string(credential.substr(0, dot));

    auto records = load_file(file_);
    if (!records) return std::move(records).error();
    const CredentialRecord* record = nullptr;
    for (const auto& r : *records) {
        // Points into records, which therefore has to stay alive until the verdict is reached.
        if (r.id == result.id) record = &r;
    }
    if (record == nullptr) {
        result.verdict = CredentialVerdict::Unknown;
        return result;
    }
    const auto presented = hash_credential(credential);
    const auto stored = hex_to_hash(record->hash);
    // Compares in constant time, so timing does not tell how many leading bytes matched. The hash
    // comes before the other tests, so Revoked and Expired are reported only to someone who
    // presented the right secret.
    if (sodium_memcmp(presented.data(), stored.data(), stored.size()) != 0) {
        result.verdict = CredentialVerdict::WrongSecret;
    } else if (record->revoked) {
        result.verdict = CredentialVerdict::Revoked;
    } else if (now >= record->expires) {
        result.verdict = CredentialVerdict::Expired;
    } else {
        result.verdict = CredentialVerdict::Granted;
    }
    return result;
}

}  // namespace orvik::host
