/*
 * Gives tests a folder and an environment variable that are put right again at scope end, and
 * whole-file reading and writing that reports no errors.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/set_env.hpp"

namespace orvik::test {

TempDir::TempDir() {
    // create_directory says whether it made the folder, so a name another process took is passed over.
    const auto base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("orvik-test-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder in " + base.string());
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken rights away from the folder, and remove_all needs them to delete its
    // content. The error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied because set_env may invalidate the pointer from getenv. If the variable was unset,
    // old_ stays nullopt and the destructor removes it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_env(name_, old_);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace orvik::test
