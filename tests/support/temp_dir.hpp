#pragma once
// Test helpers: a private temporary folder and a scoped environment variable.

#include <filesystem>
#include <optional>
#include <string>

namespace orvik::test {

// A fresh folder under the system temp dir, removed with everything in it at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores it at scope end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points the application data folder at a private temp dir for the life of the fixture.
class AppDataSandbox {
public:
    // No session bus either (none named, no bus socket in the runtime folder): a test never
    // reaches the user's own keyring, and sealing falls back to the key file.
    AppDataSandbox()
        : env_("XDG_DATA_HOME", dir_.path().string()),
          bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
          runtime_("XDG_RUNTIME_DIR", dir_.path().string()) {}
    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path app_dir() const { return dir_.path() / "Orvik Viewer"; }

private:
    TempDir dir_;
    ScopedEnv env_;
    ScopedEnv bus_;
    ScopedEnv runtime_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace orvik::test
