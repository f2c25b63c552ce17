/*
 * Holds each folder redirect inside an undo step, and the destructors run these steps from last to
 * first.
 */
#include <memory>

#include "support/temp_dir.hpp"
#include "support/windows/known_folder_redirect.hpp"

namespace orvik::test {

AppDataRedirect::AppDataRedirect(const std::filesystem::path& root) {
    auto redirect = std::make_shared<KnownFolderRedirect>(kRoamingAppDataValue, root);
    // std::function needs a copyable callable, hence the shared_ptr. The local pointer is gone
    // after the constructor, so this reset destroys the redirect.
    undo_.push_back([redirect]() mutable { redirect.reset(); });
}

AppDataRedirect::~AppDataRedirect() {
    while (!undo_.empty()) {
        undo_.back()();
        undo_.pop_back();
    }
}

DownloadsRedirect::DownloadsRedirect(const std::filesystem::path& home, const std::filesystem::path&) {
    auto redirect = std::make_shared<KnownFolderRedirect>(kDownloadsValue, home / "Downloads");
    undo_.push_back([redirect]() mutable { redirect.reset(); });
}

DownloadsRedirect::~DownloadsRedirect() {
    while (!undo_.empty()) {
        undo_.back()();
        undo_.pop_back();
    }
}

}  // namespace orvik::test
