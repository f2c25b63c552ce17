#pragma once
// Test helpers: a private temporary folder and a scoped environment variable.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Points the per-system application data folder at `root` until destroyed (linux/, windows/).
// Linux: XDG_DATA_HOME, and no session bus either (none named, no bus socket in the runtime
// folder): a test never reaches the user's own keyring, and sealing falls back to the key file.
// Windows: the user's RoamingAppData folder in the registry, where SHGetKnownFolderPath reads it.
class AppDataRedirect {
public:
    explicit AppDataRedirect(const std::filesystem::path& root);
    ~AppDataRedirect();
    AppDataRedirect(const AppDataRedirect&) = delete;
    AppDataRedirect& operator=(const AppDataRedirect&) = delete;

private:
    std::vector<std::function<void()>> undo_;
};

// Points the user's Downloads folder at `home`/Downloads until destroyed: HOME and
// XDG_CONFIG_HOME (for user-dirs.dirs) on Linux, the Downloads known folder on Windows.
class DownloadsRedirect {
public:
    DownloadsRedirect(const std::filesystem::path& home, const std::filesystem::path& config);
    ~DownloadsRedirect();
    DownloadsRedirect(const DownloadsRedirect&) = delete;
    DownloadsRedirect& operator=(const DownloadsRedirect&) = delete;

private:
    std::vector<std::function<void()>> undo_;
};

// Points the application data folder at a private temp dir for the life of the fixture.
class AppDataSandbox {
public:
    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path app_dir() const { return dir_.path() / "Orvik Viewer"; }

private:
    TempDir dir_;
    AppDataRedirect redirect_{dir_.path()};
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace orvik::test
