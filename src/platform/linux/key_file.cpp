/*
 * Keeps two small files: one holds the raw bytes of the sealing key, the other one line with the
 * id of a key. Each write first goes to a flushed temporary file in the same folder. Creating a
 * key or publishing an id then links that file to the final name, which spares an existing file,
 * and the loser of a race reads back what the winner stored. Replacing an id renames over the old
 * file instead. Reads check the size or form of the content before handing it on.
 */
#include "platform/linux/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/fd_write.hpp"
#include "common/text.hpp"
#include "platform/file_read.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) {
    return std::system_category().message(err);
}

Status write_all(int fd, const unsigned char* data, std::size_t size) {
    if (const int err = write_fully(fd, data, size); err != 0) return Error(errno_text(err));
    return ok_status();
}

// A small file whole, or nullopt when there is none; the error names the file.
Result<std::optional<std::string>> read_small_file(const fs::path& path) {
    auto content = read_file_if_present(path);
    if (!content) return std::move(content).error().context("cannot read " + path.filename().string());
    return content;
}

// Writes `bytes` whole to a private temporary file beside `path`, flushed; returns its name.
Result<fs::path> write_temp(const fs::path& path, const unsigned char* data, std::size_t size) {
    // The pid keeps processes apart and the counter keeps calls within one process apart: for
    // credential.key, pid 4242 starts with .credential.key.4242.0.tmp. The same folder is needed
    // because neither link nor rename can cross file systems.
    static std::atomic<unsigned> counter{0};
    const fs::path temp =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                              std::to_string(counter.fetch_add(1)) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error("cannot create " + temp.filename().string() + ": " + errno_text(errno));
    Status written = write_all(fd, data, size);
    // Flushed before the caller gives the file its final name, so that name does not come to stand
    // for data still unwritten. The first error is the one reported; a failing close counts only
    // when all before it went well.
    if (written.ok() && ::fsync(fd) != 0) written = Error(errno_text(errno));
    if (::close(fd) != 0 && written.ok()) written = Error(errno_text(errno));
    if (!written.ok()) {
        ::unlink(temp.c_str());
        return std::move(written).error().context("cannot write " + path.filename().string());
    }
    return temp;
}

// Links the temporary file to `path` unless that exists: a reader never sees half a file and the
// first writer wins. Returns false when `path` existed.
Result<bool> link_exclusively(const fs::path& temp, const fs::path& path, const unsigned char* data,
                              std::size_t size) {
    const int linked = ::link(temp.c_str(), path.c_str());
    // Saved before the unlink, which may overwrite it. The temporary name goes whatever the
    // outcome, so callers have nothing to clean up.
    const int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked == 0) return true;
    if (link_errno == EEXIST) return false;
    if (link_errno != EPERM && link_errno != EOPNOTSUPP) {
        return Error("cannot store " + path.filename().string() + ": " + errno_text(link_errno));
    }
    // File systems without hard links: create the final name exclusively instead.
    const int direct = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (direct < 0) {
        if (errno == EEXIST) return false;
        return Error("cannot create " + path.filename().string() + ": " + errno_text(errno));
    }
    Status stored = write_all(direct, data, size);
    if (stored.ok() && ::fsync(direct) != 0) stored = Error(errno_text(errno));
    ::close(direct);
    // O_EXCL proved that this call made the file, so removing it cannot hit another process's key.
    // Left in place, a partial file would make later attempts find an existing name.
    if (!stored.ok()) {
        ::unlink(path.c_str());
        return std::move(stored).error().context("cannot write " + path.filename().string());
    }
    return true;
}

// The form key_id_of produces: 16 digest bytes written as 32 lower-case hex digits.
bool is_key_id(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

Status read_key_file(const fs::path& path, SealingKey& key) {
    auto content = read_small_file(path);
    if (!content) return std::move(content).error().context("cannot read the credential key");
    if (!*content) return Error("no credential key exists for this user");
    std::string& bytes = **content;
    const bool whole = bytes.size() == key.bytes.size();
    // Copied only when the size matches, so a damaged file leaves the caller's key as it was.
    if (whole) std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    // The string's copy of the key is wiped on both outcomes, before any return.
    sodium_memzero(bytes.data(), bytes.size());
    if (!whole) return Error("the credential key file is damaged");
    return ok_status();
}

Status create_key_file(const fs::path& path, SealingKey& key) {
    randombytes_buf(key.bytes.data(), key.bytes.size());
    auto temp = write_temp(path, key.bytes.data(), key.bytes.size());
    if (!temp) return std::move(temp).error().context("cannot create the credential key");
    auto linked = link_exclusively(*temp, path, key.bytes.data(), key.bytes.size());
    if (!linked) return std::move(linked).error().context("cannot create the credential key");
    // The read overwrites the random key made above, so both processes go on with the same one.
    if (!*linked) return read_key_file(path, key);  // another process was first: use its key
    return ok_status();
}

std::string key_id_of(const SealingKey& key) {
    // Hashed ahead of the key, this label sets the id apart from other hashes of the same key.
    // Changing it changes every id, and ids already stored in files would no longer match their
    // keys.
    static constexpr char kContext[] = "orvik credential key id v1";
    std::array<unsigned char, 16> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    // The minus 1 leaves out the terminating null of the array.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kContext), sizeof kContext - 1);
    crypto_generichash_update(&state, key.bytes.data(), key.bytes.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    return hex_lower(digest.data(), digest.size());
}

Result<std::optional<std::string>> read_key_id(const fs::path& path) {
    auto content = read_small_file(path);
    if (!content) return std::move(content).error().context("cannot read the keyring key's name");
    // A missing file is a success without a value, while a malformed one is an error, so the
    // caller cannot take damage for a first run.
    if (!*content) return std::optional<std::string>{};
    std::string id = **content;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    if (!is_key_id(id)) return Error("the keyring key's name in " + path.filename().string() + " is damaged");
    return std::optional<std::string>(std::move(id));
}

// The returned id can differ from the one passed in; the caller must compare them and, when they
// differ, fetch the key the returned id names.
Result<std::string> publish_key_id(const fs::path& path, const std::string& id) {
    const std::string line = id + "\n";
    const auto* data = reinterpret_cast<const unsigned char*>(line.data());
    auto temp = write_temp(path, data, line.size());
    if (!temp) return std::move(temp).error();
    auto linked = link_exclusively(*temp, path, data, line.size());
    if (!linked) return std::move(linked).error();
    if (*linked) return id;
    auto existing = read_key_id(path);
    if (!existing) return std::move(existing).error();
    // The link found the name taken, yet the file was gone by the time it was read.
    if (!*existing) return Error("the keyring key's name vanished while it was written");
    return **existing;
}

// The rename swaps the file in one step, so a reader sees either the old line or the new one.
Status replace_key_id(const fs::path& path, const std::string& id) {
    const std::string line = id + "\n";
    auto temp = write_temp(path, reinterpret_cast<const unsigned char*>(line.data()), line.size());
    if (!temp) return std::move(temp).error();
    if (::rename(temp->c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp->c_str());
        return Error("cannot replace " + path.filename().string() + ": " + errno_text(err));
    }
    return ok_status();
}

}  // namespace orvik::platform
