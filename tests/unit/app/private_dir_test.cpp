// The single instance trusts only folders of the user's own that nobody else can enter.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/private_dir.hpp"
#include "support/temp_dir.hpp"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

// Each refused row departs from the good folder in one respect, so a failure points at the check
// that is missing.
TEST(PrivateDir, AcceptsOnlyARealFolderOfTheUserClosedToOthers) {
    test::TempDir temp;
    const uid_t me = ::geteuid();
    // The mode is set by a separate chmod because the umask would otherwise take bits away from a
    // newly created folder.
    auto make_dir = [&](const char* name, mode_t mode) {
        fs::path p = temp.path() / name;
        fs::create_directory(p);
        ::chmod(p.c_str(), mode);
        return p;
    };
    const fs::path good = make_dir("good", 0700);
    // The link leads to a folder that passes, so a check that followed links would wrongly accept
    // it.
    fs::create_directory_symlink(good, temp.path() / "link");
    test::write_file(temp.path() / "file", "x");
    // The last row keeps our own folder and changes the expected uid instead, so the test needs no
    // second account and no right to change owners.
    const struct {
        const char* name;
        fs::path dir;
        uid_t uid;
        bool ok;
    } cases[] = {
        {"0700, ours", good, me, true},
        {"group may enter", make_dir("group", 0710), me, false},
        {"others may read", make_dir("others", 0704), me, false},
        {"shared like /tmp", make_dir("shared", 01777), me, false},
        {"a link to a good folder", temp.path() / "link", me, false},
        {"a file", temp.path() / "file", me, false},
        {"missing", temp.path() / "missing", me, false},
        {"relative", "relative/dir", me, false},
        {"another user's", good, me + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_private_dir(c.dir, c.uid).ok(), c.ok);
    }
}

// Walks down the order of choice: a private runtime folder wins, an open or unset one gives way to
// the data folder, and when both are open the call fails rather than settle for either.
TEST(PrivateDir, PrefersTheRuntimeFolderAndFallsBackToTheDataFolder) {
    test::TempDir temp;
    const uid_t me = ::geteuid();
    const fs::path runtime = temp.path() / "runtime", data = temp.path() / "data",
                   open = temp.path() / "open";
    for (const auto& p : {runtime, data, open}) fs::create_directory(p);
    ::chmod(runtime.c_str(), 0700);
    ::chmod(data.c_str(), 0700);
    ::chmod(open.c_str(), 0777);

    EXPECT_EQ(choose_instance_dir(runtime.c_str(), data, me).value(), runtime);
    EXPECT_EQ(choose_instance_dir(open.c_str(), data, me).value(), data);
    EXPECT_EQ(choose_instance_dir(nullptr, data, me).value(), data);
    EXPECT_EQ(choose_instance_dir("", data, me).value(), data);
    // The same open folder serves as both candidates, leaving nothing to fall back to.
    auto neither = choose_instance_dir(open.c_str(), open, me);
    ASSERT_FALSE(neither.ok());
    // The error must give the reason the folder was refused, not just say that no folder was
    // found.
    EXPECT_NE(neither.error().text().find("open to other users"), std::string::npos);
}

// This process made both ends of the pair, so the peer's uid has to be its own effective uid. A
// bad descriptor must give an error and not some default uid.
TEST(PrivateDir, TellsWhoIsAtTheOtherEndOfASocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(socket_peer_uid(pair[0]).value(), ::geteuid());
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_FALSE(socket_peer_uid(-1).ok());
}

}  // namespace
}  // namespace orvik::app
