/*
 * Reads a configuration file into a list of options and turns a single option into command-line
 * words. Each line is trimmed, then skipped, split at an equals sign or taken as a flag; the first
 * bad name ends the read with an error. Repeated names stay as separate entries in file order.
 */
#include "common/option_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/path_text.hpp"

namespace orvik {
namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool is_option_name(const std::string& name) {
    if (name.empty() || name.front() == '-') return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<FileOption>> read_option_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        return Error("cannot read the configuration file " + path_to_utf8(path) + ": " +
                     std::strerror(errno));
    }
    std::vector<FileOption> options;
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string line = trimmed(raw);
        if (line.empty() || line.front() == '#') continue;
        FileOption option;
        option.line = number;
        // Only the first equals sign splits, so "a = b=c" gives the name a and the value b=c. "a
        // =" gives an empty value, which still counts as a value and not as a flag.
        if (const auto eq = line.find('='); eq != std::string::npos) {
            option.name = trimmed(line.substr(0, eq));
            option.value = trimmed(line.substr(eq + 1));
        } else {
            option.name = line;
        }
        if (!is_option_name(option.name)) {
            return Error(path_to_utf8(path) + " line " + std::to_string(number) +
                         ": expected \"name = value\" or a flag name, got \"" + line + "\"");
        }
        options.push_back(std::move(option));
    }
    // The loop also ends at a normal end of file, so bad() is what tells a read failure apart.
    if (in.bad()) return Error("cannot read the configuration file " + path_to_utf8(path));
    return options;
}

std::vector<std::string> option_words(const FileOption& option) {
    std::vector<std::string> words{"--" + option.name};
    if (option.value) words.push_back(*option.value);
    return words;
}

}  // namespace orvik
