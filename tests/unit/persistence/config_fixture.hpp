#pragma once
// Shared helpers of the persistence tests: a private data folder and ways to look at the file.

#include <string>

#include <gtest/gtest.h>

#include "persistence/config_file.hpp"
#include "support/file_facts.hpp"
#include "support/temp_dir.hpp"

namespace orvik::persistence::test {

using orvik::test::read_file;
using orvik::test::write_file;

// Which file object holds the configuration: every save makes a new one, so an unchanged
// identity proves that nothing was written.
using FileIdentity = std::optional<std::uint64_t>;

inline FileIdentity identity_of(const std::filesystem::path& path) {
    return orvik::test::file_object_id(path);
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

inline StoredConfig with_port(std::uint16_t port) {
    StoredConfig c;
    c.port = port;
    return c;
}

inline StoredConfig with_recent(StoredRecentConnection r) {
    StoredConfig c;
    c.recentConnections.push_back(std::move(r));
    return c;
}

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
