/*
 * Expands configuration files into plain arguments ahead of the real parsing. Words from files and
 * words typed by the user are collected in two separate lists, then joined behind any leading
 * command words. The first failure ends the expansion with an error and no partial list.
 */
#include "host/config_args.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "common/option_file.hpp"
#include "common/path_text.hpp"

namespace orvik::host {
namespace {

// The file options each credential command takes; the agent itself takes all of them.
std::optional<std::vector<std::string_view>> credential_keys(const std::vector<std::string_view>& args) {
    // A lone "credential" without a verb gets no key list and is passed through like an agent
    // option.
    if (args.size() < 2 || args[0] != "credential") return std::nullopt;
    if (args[1] == "issue") return std::vector<std::string_view>{"state-dir", "relay", "name"};
    return std::vector<std::string_view>{"state-dir"};
}

}  // namespace

Result<std::vector<std::string>> expand_config(const std::vector<std::string_view>& args) {
    const auto keys = credential_keys(args);
    // "credential VERB" and "service VERB" stay in front.
    const bool service = args.size() >= 2 && args[0] == "service";
    // For "credential issue --name A --config F" the loop starts at index 2, and the result is
    // "credential issue", the words from F, then "--name A".
    const std::size_t head = keys || service ? 2 : 0;
    std::vector<std::string> from_files;
    std::vector<std::string> given;
    for (std::size_t i = head; i < args.size(); ++i) {
        std::string_view path;
        if (args[i] == "--config") {
            if (i + 1 == args.size()) return Error("--config needs a file");
            path = args[++i];
        } else if (args[i].substr(0, 9) == "--config=") {
            path = args[i].substr(9);
        } else {
            given.emplace_back(args[i]);
            continue;
        }
        const auto file = path_from_utf8(path);
        if (!file) return Error("--config is not UTF-8 text");
        auto options = read_option_file(*file);
        if (!options) return std::move(options).error();
        for (const FileOption& option : *options) {
            // Refusing this keeps expansion one level deep. It comes before the key filter, so
            // credential commands fail on it too.
            if (option.name == "config")
                return Error(std::string(path) + ": a configuration file cannot name another");
            // Skipped silently, so a file written for the agent does not break a credential
            // command.
            if (keys && std::find(keys->begin(), keys->end(), option.name) == keys->end()) continue;
            for (auto& word : option_words(option)) from_files.push_back(std::move(word));
        }
    }
    std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head));
    out.insert(out.end(), from_files.begin(), from_files.end());
    out.insert(out.end(), given.begin(), given.end());
    return out;
}

}  // namespace orvik::host
