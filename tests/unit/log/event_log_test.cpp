/*
 * Checks the log writer by what it leaves in its files and on stderr. The fixture derives the
 * log's paths from a sandboxed data folder; tests call write_log_line or write_stderr_line, then
 * read the text back and split it with lines_of. For stderr, capture_stderr has to come before the
 * call and captured_stderr after it. The case without a home folder stands outside the fixture,
 * because it needs its own environment and current folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "log/event_log.hpp"
#include "support/file_facts.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the line feed and adds no empty entry after the last one, so text with and
    // without a final line feed gives the same lines. Tests that care about the ending look at the
    // text itself.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class EventLogTest : public ::testing::Test {
protected:
    fs::path logs() const { return sandbox_.app_dir() / "logs"; }
    fs::path log_file() const { return logs() / "viewer-ui.log"; }
    fs::path backup() const { return logs() / "viewer-ui.log.1"; }

    // The filler has no line feed, so a line appended to it does not start a new one; the case
    // without rotation therefore compares sizes, not line counts.
    void prepare_log(std::uintmax_t size) {
        fs::create_directories(logs());
        test::write_file(log_file(), std::string(size, 'x'));
    }

    // A set, because directory iteration has no fixed order.
    std::set<std::string> files_in_logs() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(logs()))
            names.insert(entry.path().filename().string());
        return names;
    }

    test::AppDataSandbox sandbox_;
};

TEST_F(EventLogTest, WritesOneTimestampedLinePerCall) {
    // Clock readings on both sides of the calls bound the timestamps, so the test needs no fixed
    // clock.
    const std::uint64_t before = unix_millis_now();
    write_log_line("viewer_start version=0.1.8 quic_stream_recv=262144");
    write_log_line("connect_failed host_node_id=ab stage=transport error=连接 超时: 40 s");
    const std::uint64_t after = unix_millis_now();

    const std::string text = test::read_file(log_file());
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(text.back(), '\n');
    // A file opened in text mode on Windows would turn each line feed into a carriage return and
    // line feed.
    EXPECT_EQ(text.find('\r'), std::string::npos);

    const std::regex format(R"(^\[unix\.(\d+)\.(\d{3})\] (.*)\n$)");
    const char* texts[] = {"viewer_start version=0.1.8 quic_stream_recv=262144",
                           "connect_failed host_node_id=ab stage=transport error=连接 超时: 40 s"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        // The pattern ends in a line feed, which lines_of took away.
        const std::string line = lines[i] + "\n";
        ASSERT_TRUE(std::regex_match(line, m, format)) << line;
        EXPECT_EQ(m[3].str(), texts[i]);
        EXPECT_NE(m[1].str().front(), '0') << "seconds have no leading zeros";
        // Seconds and the three-digit fraction go back to milliseconds: 1700000000 and 005 give
        // 1700000000005.
        const std::uint64_t ms = std::stoull(m[1].str()) * 1000 + std::stoull(m[2].str());
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, after);
    }
}

TEST_F(EventLogTest, RotatesOnceTheFileReachesTheThreshold) {
    struct Case {
        std::uintmax_t size;
        bool rotates;
    };
    // The size counts before the new line is added: at one byte under the threshold the line
    // carries the file past it, and still no backup appears.
    const Case cases[] = {{kLogRotateBytes - 1, false}, {kLogRotateBytes, true}, {kLogRotateBytes + 1, true}};
    ASSERT_EQ(kLogRotateBytes, 5'242'880u);
    for (const auto& c : cases) {
        // Clears the backup of the case before, so that one found below was made by this call.
        fs::remove_all(logs());
        prepare_log(c.size);
        write_log_line("desktop_ready");
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(backup()), c.size) << c.size;
            const auto lines = lines_of(test::read_file(log_file()));
            ASSERT_EQ(lines.size(), 1u) << c.size;
            EXPECT_NE(lines[0].find("] desktop_ready"), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(backup())) << c.size;
            EXPECT_GT(fs::file_size(log_file()), c.size);
        }
    }
}

TEST_F(EventLogTest, RotationReplacesTheOldBackupAndKeepsTwoFiles) {
    prepare_log(kLogRotateBytes);
    test::write_file(backup(), "old backup\n");
    write_log_line("desktop_ready");
    EXPECT_EQ(files_in_logs(), (std::set<std::string>{"viewer-ui.log", "viewer-ui.log.1"}));
    // The size tells the full log from the short old backup: the old one was overwritten, not
    // moved on to a further name.
    EXPECT_EQ(fs::file_size(backup()), kLogRotateBytes);
    EXPECT_EQ(lines_of(test::read_file(log_file())).size(), 1u);
}

TEST_F(EventLogTest, LinesFromTwoThreadsNeverMix) {
    constexpr int kLines = 2000;
    // Long enough that a torn write would show inside one line.
    const std::string padding(180, '.');
    // `padding` is captured by reference, which holds because both threads are joined before it
    // goes out of scope. kLines needs no capture, being a constant.
    auto writer = [&padding](char who) {
        for (int i = 0; i < kLines; ++i) {
            write_log_line(std::string("proxy_traffic who=") + who + " seq=" + std::to_string(i) +
                           " pad=" + padding);
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    // The whole line has to match, with exactly 180 dots, so a piece of another line anywhere in
    // it fails.
    const std::regex format(R"(^\[unix\.\d+\.\d{3}\] proxy_traffic who=([ab]) seq=(\d+) pad=\.{180}$)");
    std::set<std::string> seen;
    for (const auto& line : lines_of(test::read_file(log_file()))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, format)) << line;
        // Thread and number make the key, such as "a17". No key twice here and 2 * 2000 = 4000
        // keys at the end mean that no line was lost or doubled.
        EXPECT_TRUE(seen.insert(m[1].str() + m[2].str()).second) << "repeated: " << line;
    }
    EXPECT_EQ(seen.size(), 2u * kLines);
}

TEST_F(EventLogTest, UncreatableLogDirectoryIsReportedOnStderrAndLoggingGoesOn) {
    fs::create_directories(sandbox_.app_dir());
    test::write_file(logs(), "a file where the folder should be");

    test::capture_stderr();
    write_log_line("desktop_ready");
    write_log_line("disconnect_all count=0");
    const auto lines = lines_of(test::captured_stderr());
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        // rfind with position 0 looks only at the start, so this asks whether the line begins with
        // the text.
        EXPECT_EQ(line.rfind("[viewer-ui] cannot create log directory: ", 0), 0u) << line;
        EXPECT_GT(line.size(), std::string("[viewer-ui] cannot create log directory: ").size())
            << "has the reason";
    }
    EXPECT_EQ(test::read_file(logs()), "a file where the folder should be");

    // With the obstacle gone the next call makes the folder and writes. One line in the file shows
    // that the failure is not remembered and that the two failed lines are not kept for later.
    fs::remove(logs());
    write_log_line("desktop_ready");
    EXPECT_EQ(lines_of(test::read_file(log_file())).size(), 1u);
}

TEST_F(EventLogTest, UnopenableLogFileIsReportedOnStderr) {
    fs::create_directories(log_file());  // a folder cannot be opened for appending
    test::capture_stderr();
    write_log_line("desktop_ready");
    const std::string err = test::captured_stderr();
    // The system's own words: Windows refuses to open a folder as a file with access denied.
    const std::string reason = test::unix_mode(log_file()) ? "Is a directory" : "Access denied. (os error 5)";
    EXPECT_EQ(err, "[viewer-ui] cannot open log file: " + reason + "\n");
}

// Close reasons and relay refusals arrive in error texts; a peer must not be able to end the line,
// forge the next one or send escape sequences to a terminal that shows the log.
TEST_F(EventLogTest, ControlBytesFromPeersAreEscapedInTheFileAndOnStderr) {
    const std::string peer = "bye\n[unix.1.000] auth_succeeded host_node_id=ff\r\x1b[2J\x7f\t\x01 中继";
    // Control bytes, the tab and 0x7f among them, become \x and two lower-case hex digits; the
    // UTF-8 bytes of the Chinese text stay as they are.
    const std::string escaped =
        "bye\\x0a[unix.1.000] auth_succeeded host_node_id=ff\\x0d\\x1b[2J\\x7f\\x09\\x01 中继";

    write_log_line("reconnect_failed host_node_id=ab error=" + peer);
    const auto lines = lines_of(test::read_file(log_file()));
    // A single line means that the line feed inside `peer` did not let its made-up timestamp start
    // a line of its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] reconnect_failed host_node_id=ab error=" + escaped)) << lines[0];

    test::capture_stderr();
    write_stderr_line("隧道不可用: " + peer);
    EXPECT_EQ(test::captured_stderr(), "[viewer-ui] 隧道不可用: " + escaped + "\n");
}

// The log names hosts and their addresses: the user's alone, in a folder that is the user's alone.
TEST_F(EventLogTest, LogFileAndDataFolderAreTheUsersAlone) {
    write_log_line("desktop_ready");
    // Asked after the first write, as the question is about the log file itself.
    if (!test::unix_mode(log_file())) GTEST_SKIP() << "no Unix permission bits: Windows keeps access lists";
    // perms::all is 0777, so the set-ID and sticky bits stay out of the comparison; 0600 is
    // expected for the file and 0700 for the folder.
    EXPECT_EQ(fs::status(log_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(sandbox_.app_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

    // A log an older version left readable to others is narrowed at the next line.
    fs::permissions(log_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
    write_log_line("desktop_ready");
    EXPECT_EQ(fs::status(log_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(EventLogWithoutHome, SaysSoAndWritesNothingBesideTheCurrentFolder) {
    test::TempDir dir;
    if (!test::unix_mode(dir.path())) GTEST_SKIP() << "no HOME on Windows: the data folder is a known folder";
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    {
        test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        // With XDG_DATA_HOME unset and HOME naming a folder that does not exist, there is no place
        // left for the log.
        test::ScopedEnv home("HOME", (dir.path() / "gone").string());
        test::capture_stderr();
        write_log_line("desktop_ready");
        const std::string err = test::captured_stderr();
        EXPECT_EQ(err.rfind("[viewer-ui] cannot create log directory: no usable home folder", 0), 0u) << err;
        EXPECT_EQ(lines_of(err).size(), 1u) << err;
    }
    // The current folder is this empty one, so a fallback to a relative path would leave something
    // here.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Leave the folder before `dir` is destroyed at the end of the test.
    fs::current_path(old_cwd);
}

TEST(StderrLine, IsPrefixedAndEndsWithOneLineFeed) {
    test::capture_stderr();
    write_stderr_line("本地监听异常: address in use");
    // Comparing the whole text also catches a second line feed or a doubled prefix.
    EXPECT_EQ(test::captured_stderr(), "[viewer-ui] 本地监听异常: address in use\n");
}

}  // namespace
}  // namespace orvik
