// The configuration's Unix side: permission bits, HOME and XDG rules, descriptors running out.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "persistence/config_file.hpp"

namespace orvik::persistence::test {
namespace {

namespace fs = std::filesystem;

TEST_F(ConfigTest, SavingKeepsTheFilePermissions) {
    store(StoredConfig{});
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    store(with_port(9000));
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// Without a home folder nothing may land beside wherever the viewer was started: every change
// says why, reads give the defaults.
TEST(ConfigPath, WithoutAHomeFolderNothingIsWrittenBesideTheCurrentFolder) {
    orvik::test::TempDir dir;
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    orvik::test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    for (const std::string& home : {(dir.path() / "gone").string(), std::string("relative/home")}) {
        orvik::test::ScopedEnv env("HOME", home);
        const std::string why = "no usable home folder";
        ASSERT_FALSE(config_path().ok()) << home;
        EXPECT_EQ(config_path().error().text().rfind(why, 0), 0u) << config_path().error().text();

        StoredConfig config;
        config.port = 9300;
        const Status saved = save_config(config);
        ASSERT_FALSE(saved.ok()) << home;
        EXPECT_EQ(saved.error().text().rfind("创建配置目录失败: " + why, 0), 0u) << saved.error().text();
        auto changed = change_config([](StoredConfig& c) -> Status {
            c.port = 9301;
            return ok_status();
        });
        ASSERT_FALSE(changed.ok()) << home;
        EXPECT_NE(changed.error().text().find(why), std::string::npos) << changed.error().text();
        EXPECT_EQ(load_config(), StoredConfig{});
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    fs::current_path(old_cwd);
}

// Every descriptor of the process in use, so that opening the configuration fails with EMFILE
// although the file is fine; release() ends that early.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    }
    ~DescriptorsExhausted() {
        release();
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    void release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    rlimit old_{};
    std::vector<int> fds_;
};

// A file that exists but cannot be read right now is not a damaged one: reading it as the defaults
// would let this very change save over the user's recent hosts once a descriptor is free again.
TEST_F(ConfigTest, AFileThatCannotBeReadNowFailsTheChangeAndStaysAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan probes memory through a pipe of its own: with every descriptor taken it reports a false
    // "invalid vptr". The normal build runs this case.
    GTEST_SKIP() << "needs every file descriptor, which the sanitizer runtime cannot spare";
#endif
    StoredConfig config = with_recent(recent("a"));
    config.recentConnections.push_back(recent("b"));
    store(config);
    const std::string before = file_text();

    bool change_ran = false;
    Result<StoredConfig> result = StoredConfig{};
    {
        DescriptorsExhausted exhausted;
        result = change_config([&](StoredConfig& c) -> Status {
            exhausted.release();  // the save that follows could succeed
            change_ran = true;
            c.port = 9001;
            return ok_status();
        });
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "读取配置失败");
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), std::system_category().message(EMFILE));
    EXPECT_FALSE(change_ran);
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(load_config(), config);
}

// The folder holds the log, the configuration and the sealing key; the file sealed credentials.
TEST_F(ConfigTest, NewFileAndFolderAreTheUsersAlone) {
    store(with_port(9000));
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(sandbox.app_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

    // A folder an older version left open to others is narrowed.
    fs::permissions(sandbox.app_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(load_config().port, 9000);
    EXPECT_EQ(fs::status(sandbox.app_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace orvik::persistence::test
