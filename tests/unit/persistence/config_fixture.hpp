#pragma once
// Shared helpers of the persistence tests: a private data folder and ways to look at the file.

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "persistence/config_file.hpp"
#include "support/temp_dir.hpp"

namespace orvik::persistence::test {

using orvik::test::read_file;
using orvik::test::write_file;

// Which file object holds the configuration: every save makes a new one, so an unchanged
// identity proves that nothing was written.
struct FileIdentity {
    bool exists = false;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

inline FileIdentity identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_ino};
}

class ConfigTest : public ::testing::Test {
protected:
    orvik::test::AppDataSandbox sandbox;

    std::filesystem::path file() const { return sandbox.app_dir() / "viewer-config.json"; }
    std::string file_text() const { return read_file(file()); }
    void put_file(const std::string& text) const {
        std::filesystem::create_directories(sandbox.app_dir());
        write_file(file(), text);
    }
    void store(const StoredConfig& config) const {
        const Status saved = save_config(config);
        ASSERT_TRUE(saved.ok()) << saved.error().text();
    }
};

inline StoredRecentConnection recent(std::string id, std::string name = "name", std::uint64_t at = 1700000000,
                                     std::uint16_t port = 8088) {
    StoredRecentConnection r;
    r.hostNodeId = std::move(id);
    r.displayName = std::move(name);
    r.lastConnectedAt = at;
    r.lastPort = port;
    return r;
}

}  // namespace orvik::persistence::test
