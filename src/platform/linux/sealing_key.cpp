#include "platform/linux/sealing_key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/app_dirs.hpp"
#include "platform/linux/key_file.hpp"
#include "platform/linux/secret_service_keys.hpp"
#include "platform/notice.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

// What the user reads when the data folder names a keyring key this machine cannot give.
const char* const kNotOnThisMachine = "此凭据无法在这台电脑上打开：本机的密钥环中没有它的密钥";
const char* const kNoKeyringHere = "此凭据无法在这台电脑上打开：本机没有可用的密钥环";

bool name_taken(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void note_key_file_once(const std::string& why) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) notice("credential_key_store kind=file reason=\"" + why + "\"");
}

// A fresh key into the keyring; the folder then names it. A racing process that named its key
// first wins, and its key is used.
Status create_in_keyring(SecretServiceKeys& keyring, const fs::path& id_path, SealingKey& key, bool replace) {
    randombytes_buf(key.bytes.data(), key.bytes.size());
    const std::string id = key_id_of(key);
    if (Status stored = keyring.store(id, key); !stored.ok()) return stored;
    if (replace) return replace_key_id(id_path, id);
    auto published = publish_key_id(id_path, id);
    if (!published) return std::move(published).error();
    if (*published == id) return ok_status();
    auto found = keyring.find(*published, key);
    if (!found) return std::move(found).error();
    if (!*found) return Error(kNotOnThisMachine);
    return ok_status();
}

// The key file's key into the keyring: stored, read back, the folder names it, then the file goes.
// An interruption anywhere leaves the file, and the next use does it again.
Status move_into_keyring(SecretServiceKeys& keyring, const fs::path& key_path, const fs::path& id_path,
                         const SealingKey& key) {
    const std::string id = key_id_of(key);
    if (Status stored = keyring.store(id, key); !stored.ok()) return stored;
    SealingKey check;
    auto found = keyring.find(id, check);
    if (!found) return std::move(found).error();
    if (!*found || check.bytes != key.bytes)
        return Error("the keyring did not keep the credential key; the key file stays");
    if (Status named = replace_key_id(id_path, id); !named.ok()) return named;
    if (::unlink(key_path.c_str()) != 0 && errno != ENOENT) {
        notice("credential_key_store kind=keyring note=\"the old key file could not be removed\"");
    }
    notice("credential_key_store kind=keyring moved_from=file");
    return ok_status();
}

}  // namespace

Status load_sealing_key(SealingKey& key, KeyUse use) {
    if (sodium_init() < 0) return Error("the cryptography library could not be initialised");
    // Never a relative path: without a data folder the key would land wherever we were started.
    auto dir = find_app_data_dir();
    if (!dir) return std::move(dir).error();
    const fs::path key_path = *dir / "credential.key";
    const fs::path id_path = *dir / "credential.keyring";

    std::string why_not;
    auto keyring = SecretServiceKeys::connect(why_not);
    if (!keyring) return std::move(keyring).error();

    auto named = read_key_id(id_path);
    if (!named) return std::move(named).error();
    if (*named) {
        if (!*keyring) return Error(kNoKeyringHere, Error(why_not));
        auto found = (*keyring)->find(**named, key);
        if (!found) return std::move(found).error();
        if (*found) {
            // A move that stopped before removing the key file: finish it.
            SealingKey old;
            if (name_taken(key_path) && read_key_file(key_path, old).ok() && key_id_of(old) == **named) {
                ::unlink(key_path.c_str());
            }
            return ok_status();
        }
        // The keyring lost the key, or this is a copied folder: the key file, if it is that key,
        // puts it back; opening fails; sealing starts a new key, since the old one is gone here.
        if (name_taken(key_path) && read_key_file(key_path, key).ok() && key_id_of(key) == **named) {
            return move_into_keyring(**keyring, key_path, id_path, key);
        }
        if (use == KeyUse::Open) return Error(kNotOnThisMachine);
        return create_in_keyring(**keyring, id_path, key, /*replace=*/true);
    }

    if (name_taken(key_path)) {
        if (Status read = read_key_file(key_path, key); !read.ok()) return read;
        if (!*keyring) {
            note_key_file_once(why_not);
            return ok_status();
        }
        return move_into_keyring(**keyring, key_path, id_path, key);
    }

    if (use == KeyUse::Open) return Error("no credential key exists for this user");
    if (!*keyring) {
        note_key_file_once(why_not);
        return create_key_file(key_path, key);
    }
    return create_in_keyring(**keyring, id_path, key, /*replace=*/false);
}

}  // namespace orvik::platform
