#pragma once
// A private HOME and XDG config for download tests, and a script sink that records what the
// remote page would have been told.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/path_text.hpp"
#include "downloads/script_sink.hpp"
#include "support/temp_dir.hpp"

namespace orvik::test {

// Points the user's Downloads folder at <temp>/home/Downloads (HOME and XDG_CONFIG_HOME on Linux).
class DownloadsSandbox {
public:
    DownloadsSandbox() {
        std::filesystem::create_directories(dir_.path() / "home");
        std::filesystem::create_directories(dir_.path() / "config");
    }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path config() const { return dir_.path() / "config"; }
    std::filesystem::path downloads() const { return home() / "Downloads"; }

    // Names in the Downloads folder, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(downloads(), ec)) {
            names.push_back(path_to_utf8(entry.path().filename()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    TempDir dir_;
    DownloadsRedirect redirect_{dir_.path() / "home", dir_.path() / "config"};
};

class RecordingSink : public downloads::ScriptSink {
public:
    Status eval_script(std::string_view label, const std::string& script) override {
        std::lock_guard lock(mutex_);
        labels_.emplace_back(label);
        scripts_.push_back(script);
        changed_.notify_all();
        return ok_status();
    }

    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    std::vector<std::string> labels() const {
        std::lock_guard lock(mutex_);
        return labels_;
    }

    // Waits until a script containing every one of `parts` arrived (the `from`-th script or later);
    // returns it, or "" on timeout.
    std::string wait_for(const std::vector<std::string>& parts,
                         std::chrono::seconds limit = std::chrono::seconds(120), std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::string found;
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < scripts_.size(); ++i) {
                const std::string& s = scripts_[i];
                bool all = true;
                for (const auto& p : parts) all = all && s.find(p) != std::string::npos;
                if (all) {
                    found = s;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> labels_;
    std::vector<std::string> scripts_;
};

}  // namespace orvik::test
