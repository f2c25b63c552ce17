/*
 * Registers the link type for the current user through two files: a desktop entry and the user's
 * mimeapps.list. register_link_scheme quotes the program path, writes the entry, then reads,
 * merges and rewrites mimeapps.list; the first error ends the run. The desktop_entry helpers work
 * on text alone, while write_file does the disk work for both targets.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app_identity.hpp"
#include "app/link_scheme.hpp"
#include "platform/file_read.hpp"

namespace orvik::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMimeType = "x-scheme-handler/orvik-viewer";

// A relative or empty value counts as unset: XDG_CONFIG_HOME=conf still gives $HOME/.config.
// Without HOME the result is relative to the working directory.
fs::path xdg_dir(const char* variable, const char* fallback_under_home) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : ".") / fallback_under_home;
}

constexpr int kMaxLinkHops = 40;

// Dotfile managers keep these files as links into their own folder: the file to change is the one
// the link leads to, and the link stays.
Result<fs::path> follow_links(fs::path path) {
    // A path that is no link, or does not exist, ends the walk, so a dangling link yields its
    // missing target and write_file creates the file there. The bound stops links that lead in a
    // circle.
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) return Error("cannot follow the link " + path.string() + ": " + ec.message());
        // A relative target counts from the link's own folder: /h/.config/mimeapps.list leading to
        // ../dot/m gives /h/.config/../dot/m.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return Error("too many links on the way to " + path.string());
}

// Written next to the target and renamed over it, so a reader never sees half a file; the target's
// permissions are kept.
Status write_file(const fs::path& requested, const std::string& text) {
    auto resolved = follow_links(requested);
    if (!resolved) return std::move(resolved).error();
    const fs::path& path = *resolved;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error("cannot create " + path.parent_path().string() + ": " + ec.message());
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;
    // In the target's folder, because a rename replaces a file in one step only within one
    // filesystem. The process id keeps two running copies off each other's temporary file.
    const fs::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
    {
        // The inner block closes the stream before the mode change and the rename. The flush
        // brings out buffered write errors while the old file is still untouched.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            fs::remove(temp, ec);
            return Error("cannot write " + temp.string());
        }
    }
    // Done before the rename, so the new file does not take the final name with default
    // permissions. The mask drops the file type bits of st_mode.
    if (existed) ::chmod(temp.c_str(), old.st_mode & 07777);
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        return Error("cannot replace " + path.string());
    }
    return ok_status();
}

// The file's text, empty when there is none. A file that is there but cannot be read is an error:
// writing ours in its place would lose the user's lines.
Result<std::string> read_existing(const fs::path& path) {
    auto content = platform::read_file_if_present(path);
    if (!content) return std::move(content).error().context("cannot read " + path.string());
    return content->value_or(std::string());
}

// \r counts as blank so that group headers and keys still match in a file with CRLF line ends.
std::string trim(const std::string& line) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

namespace desktop_entry {

std::optional<std::string> exec_line(const std::string& executable) {
    // Inside double quotes ", `, $ and \ take a backslash; then the string-value rule doubles
    // every backslash once more, and % is written %%.
    std::string quoted = "\"";
    // A reader undoes two layers: $ is stored as \\$, which the string rule turns into \$ and the
    // quoting rule into $. One backslash becomes four for the same reason.
    for (char c : executable) {
        if (c == '\n' || c == '\r') return std::nullopt;
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    // %u stays outside the quotes, where field codes are allowed: /opt/a$b gives "/opt/a\\$b" %u.
    return quoted + "\" %u";
}

std::string entry_text(const std::string& executable_exec) {
    return std::string("[Desktop Entry]\n") +
           "Type=Application\n"
           "Name=Orvik Viewer\n"
           "Comment=" +
           kDescription +
           "\n"
           "Exec=" +
           executable_exec +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           kMimeType +
           ";\n"
           "Categories=Network;RemoteAccess;\n";
}

std::string merge_mimeapps(const std::string& existing) {
    const std::string entry = std::string(kMimeType) + "=" + kFileName;
    std::vector<std::string> lines;
    std::istringstream in(existing);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    bool in_defaults = false, placed = false;
    std::size_t defaults_end = lines.size();
    bool have_defaults = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string t = trim(lines[i]);
        if (t.starts_with("[")) {
            if (in_defaults) defaults_end = i;
            in_defaults = t == "[Default Applications]";
            if (in_defaults) {
                have_defaults = true;
                // The group runs to the end of the file unless another header follows. If the
                // group occurs twice, the end of the later one is used.
                defaults_end = lines.size();
            }
            continue;
        }
        if (in_defaults && t.find('=') != std::string::npos && trim(t.substr(0, t.find('='))) == kMimeType) {
            if (placed) {
                // Blanked rather than erased, so the loop index and defaults_end stay valid.
                lines[i].clear();
                continue;
            }
            lines[i] = entry;
            placed = true;
        }
    }
    if (!placed) {
        if (have_defaults) {
            // After the last non-blank line of the group.
            std::size_t at = defaults_end;
            while (at > 0 && trim(lines[at - 1]).empty()) --at;
            // With the header at 0, a=b at 1, a blank at 2 and the next group at 3, defaults_end
            // is 3 and the entry goes in at 2. The walk back stops at the header at the latest, as
            // that is not blank.
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
        } else {
            if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
            lines.emplace_back("[Default Applications]");
            lines.push_back(entry);
        }
    }
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace desktop_entry

// The entry is written before mimeapps.list names it, so the default does not point to a file
// still to be made. If the second step fails, the entry stays.
Status register_link_scheme(const fs::path& executable) {
    const auto exec = desktop_entry::exec_line(executable.string());
    if (!exec) return Error("the program path cannot be written into a desktop entry");
    const fs::path applications = xdg_dir("XDG_DATA_HOME", ".local/share") / "applications";
    if (auto written = write_file(applications / desktop_entry::kFileName, desktop_entry::entry_text(*exec));
        !written) {
        return written;
    }
    const fs::path mimeapps = xdg_dir("XDG_CONFIG_HOME", ".config") / "mimeapps.list";
    auto existing = read_existing(mimeapps);
    if (!existing) return Error("mimeapps.list left as it is", std::move(existing).error());
    return write_file(mimeapps, desktop_entry::merge_mimeapps(*existing));
}

}  // namespace orvik::app
