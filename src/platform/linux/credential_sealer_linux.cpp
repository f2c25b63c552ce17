// Sealing under a random per-user key kept in the user's own data folder (mode 0600).
// What protects the key is the account's file permissions, as DPAPI relies on the account's login.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/app_dirs.hpp"
#include "platform/credential_sealer.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kBlobVersion = 0x01;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kHeaderBytes = 1 + kNonceBytes;

static_assert(kKeyBytes == 32 && kNonceBytes == 24);

std::string errno_text(int err) {
    return std::system_category().message(err);
}

// Wipes the key when it leaves scope, whatever path the caller takes.
struct Key {
    std::array<unsigned char, kKeyBytes> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Never a relative path: without a data folder the key would land wherever we were started.
Result<fs::path> key_path() {
    auto dir = find_app_data_dir();
    if (!dir) return std::move(dir).error();
    return *dir / "credential.key";
}

Status init_sodium() {
    if (sodium_init() < 0) return Error("the cryptography library could not be initialised");
    return ok_status();
}

// Reads exactly one key; a file of any other size is refused, never repaired.
Status read_key(const fs::path& path, Key& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Error("no credential key exists for this user");
        return Error("cannot open the credential key: " + errno_text(errno));
    }
    std::size_t got = 0;
    int read_errno = 0;
    unsigned char extra = 0;
    while (got < key.bytes.size()) {
        const ssize_t n = ::read(fd, key.bytes.data() + got, key.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_errno = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ssize_t more = 0;
    if (read_errno == 0 && got == key.bytes.size()) {
        do more = ::read(fd, &extra, 1);
        while (more < 0 && errno == EINTR);
    }
    ::close(fd);
    if (read_errno != 0) return Error("cannot read the credential key: " + errno_text(read_errno));
    if (got != key.bytes.size() || more != 0) return Error("the credential key file is damaged");
    return ok_status();
}

Status write_all(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(errno_text(errno));
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

// A new key is written whole to a private temporary file and then linked into place, which fails
// if the name exists: a racing process never sees a half-written key, and the first link wins.
Status create_key(const fs::path& path, Key& key) {
    static std::atomic<unsigned> counter{0};
    const fs::path temp =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                              std::to_string(counter.fetch_add(1)) + ".tmp");
    randombytes_buf(key.bytes.data(), key.bytes.size());

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error("cannot create the credential key: " + errno_text(errno));
    Status written = write_all(fd, key.bytes.data(), key.bytes.size());
    if (written.ok() && ::fsync(fd) != 0) written = Error(errno_text(errno));
    if (::close(fd) != 0 && written.ok()) written = Error(errno_text(errno));
    if (!written.ok()) {
        ::unlink(temp.c_str());
        return std::move(written).error().context("cannot write the credential key");
    }

    const int linked = ::link(temp.c_str(), path.c_str());
    const int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked == 0) return ok_status();
    if (link_errno == EEXIST) return read_key(path, key);  // another process was first: use its key
    if (link_errno != EPERM && link_errno != EOPNOTSUPP) {
        return Error("cannot store the credential key: " + errno_text(link_errno));
    }

    // File systems without hard links: create the final name exclusively instead.
    const int direct = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (direct < 0) {
        if (errno == EEXIST) return read_key(path, key);
        return Error("cannot create the credential key: " + errno_text(errno));
    }
    Status stored = write_all(direct, key.bytes.data(), key.bytes.size());
    if (stored.ok() && ::fsync(direct) != 0) stored = Error(errno_text(errno));
    ::close(direct);
    if (!stored.ok()) {
        ::unlink(path.c_str());
        return std::move(stored).error().context("cannot write the credential key");
    }
    return ok_status();
}

Status load_or_create_key(Key& key) {
    auto path = key_path();
    if (!path) return std::move(path).error();
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 || errno != ENOENT) return read_key(*path, key);
    return create_key(*path, key);
}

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
    if (Status ready = init_sodium(); !ready.ok())
        return std::move(ready).error().context(seal_failed_message());
    Key key;
    if (Status loaded = load_or_create_key(key); !loaded.ok()) {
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
    if (Status ready = init_sodium(); !ready.ok())
        return std::move(ready).error().context(open_failed_message());
    if (sealed.size() < kHeaderBytes + kTagBytes) {
        return Error(open_failed_message(), Error("the sealed data is too short"));
    }
    if (sealed[0] != kBlobVersion) {
        return Error(open_failed_message(), Error("the sealed data has an unknown version"));
    }
    Key key;
    auto path = key_path();
    if (!path) return std::move(path).error().context(open_failed_message());
    if (Status loaded = read_key(*path, key); !loaded.ok()) {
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
