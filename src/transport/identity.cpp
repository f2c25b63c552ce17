#include "transport/identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/fd_write.hpp"

namespace orvik::transport {
namespace {

void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; it fails only without a usable random source.
    if (sodium_init() < 0) std::abort();
}

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

}  // namespace

Identity::Identity() {
    *this = generate();
}

Identity::~Identity() {
    sodium_memzero(secret_.data(), secret_.size());
}

Identity::Identity(const Identity& other) : secret_(other.secret_), public_key_(other.public_key_) {}

Identity& Identity::operator=(const Identity& other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    return *this;
}

Identity Identity::generate() {
    ensure_sodium();
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    Identity id = from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return id;
}

Identity Identity::from_seed(std::span<const std::uint8_t, 32> seed) {
    ensure_sodium();
    Identity id{Blank{}};
    crypto_sign_seed_keypair(id.public_key_.data(), id.secret_.data(), seed.data());
    return id;
}

Result<Identity> Identity::load(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("cannot open identity file " + path.string() + ": " + errno_text(errno));
    std::array<std::uint8_t, 33> buf{};
    std::size_t have = 0;
    while (have < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            sodium_memzero(buf.data(), buf.size());
            return Error("cannot read identity file " + path.string() + ": " + errno_text(err));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (have != 32) {
        sodium_memzero(buf.data(), buf.size());
        return Error("identity file " + path.string() + " must hold exactly 32 bytes");
    }
    Identity id = from_seed(std::span<const std::uint8_t, 32>(buf.data(), 32));
    sodium_memzero(buf.data(), buf.size());
    return id;
}

Result<Identity> Identity::load_or_create(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return load(path);
    Identity id = generate();
    if (auto saved = id.save(path); !saved) return std::move(saved).error();
    return id;
}

Status Identity::save(const std::filesystem::path& path) const {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error("cannot create folder " + path.parent_path().string() + ": " + ec.message());

    // Written under a private temporary name and renamed, so the file is never seen half written
    // or with looser permissions.
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error("cannot create identity file " + tmp.string() + ": " + errno_text(errno));
    int err = 0;
    if (::fchmod(fd, 0600) != 0) err = errno;
    if (err == 0) err = write_fully(fd, secret_.data(), 32);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return Error("cannot write identity file " + path.string() + ": " + errno_text(err));
    }
    return ok_status();
}

std::array<std::uint8_t, 64> Identity::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

bool verify_signature(const NodeId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, 64> signature) {
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), signer.data()) == 0;
}

}  // namespace orvik::transport
