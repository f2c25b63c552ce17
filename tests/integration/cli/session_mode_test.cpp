// orvik-viewer-cli given an invitation link: connects through a real host found by its LAN
// beacon on loopback, prints the status and the remote window's address, then leaves cleanly at
// the end of its input.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "support/eventually.hpp"
#include "support/host_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvik::test {
namespace {

TEST(CliSessionMode, ConnectsWithAnInvitationAndDisconnectsAtEndOfInput) {
    TempDir data;
    const std::uint16_t beacon_port = free_udp_port();
    HostFixture host(HostOptions{
        .gateway = "", .extra_args = {"--beacon-target", "127.0.0.1:" + std::to_string(beacon_port)}});

    ChildProcess cli({ORVIK_CLI_PATH, "--no-browser", host.invite()},
                     ChildOptions{.env = {{"XDG_DATA_HOME", data.path().string()},
                                          {"ORVIK_LAN_BEACON_PORT", std::to_string(beacon_port)}},
                                  .label = "orvik-viewer-cli",
                                  .echo_stderr = true});
    auto status = cli.wait_for_line("{\"id\":\"connect\",\"ok\":true,\"result\":{\"phase\":\"connected\"",
                                    std::chrono::seconds(60));
    ASSERT_TRUE(status) << cli.stderr_text();
    EXPECT_NE(status->find("\"hostNodeId\":\"" + host.node_id() + "\""), std::string::npos);
    auto window = cli.wait_for_line("{\"event\":\"remote-window-opened\"", std::chrono::seconds(5));
    ASSERT_TRUE(window);
    auto proxy = cli.wait_for_line("{\"event\":\"proxy-address\",\"payload\":{\"url\":\"http://127.0.0.1:",
                                   std::chrono::seconds(5));
    ASSERT_TRUE(proxy);
    EXPECT_NE(window->find("remote.html?hostNodeId=" + host.node_id() + "&promptRecent=1"),
              std::string::npos);

    // stdin is /dev/null: the session ends at once, cleanly.
    auto exit = cli.wait(std::chrono::seconds(20));
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    const std::string log = read_file(data.path() / "Orvik Viewer" / "logs" / "viewer-ui.log");
    EXPECT_NE(log.find("lan_beacon_discovered host_node_id=" + host.node_id() + " address=127.0.0.1:"),
              std::string::npos);
    EXPECT_NE(log.find("disconnect_all count=1"), std::string::npos);
    EXPECT_TRUE(host.process().wait_for_stderr("viewer disconnect", std::chrono::seconds(5)));
}

// The other ways out of a live session: the close still reaches the host before the process ends,
// so the host logs the viewer's close rather than waiting for an idle timeout.
void expect_close_when_leaving(const std::function<void(ChildProcess&, int input)>& leave) {
    TempDir data;
    const std::uint16_t beacon_port = free_udp_port();
    HostFixture host(HostOptions{
        .gateway = "", .extra_args = {"--beacon-target", "127.0.0.1:" + std::to_string(beacon_port)}});
    // Command lines come through a pipe the test keeps open, so the session lasts until it leaves.
    const std::string fifo = (data.path() / "stdin").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    ChildProcess cli(
        {"/bin/sh", "-c", "exec \"$0\" --no-browser \"$1\" < \"$2\"", ORVIK_CLI_PATH, host.invite(), fifo},
        ChildOptions{.env = {{"XDG_DATA_HOME", data.path().string()},
                             {"ORVIK_LAN_BEACON_PORT", std::to_string(beacon_port)}},
                     .label = "orvik-viewer-cli",
                     .echo_stderr = true});
    ASSERT_TRUE(cli.wait_for_line("{\"id\":\"connect\",\"ok\":true,", std::chrono::seconds(60)))
        << cli.stderr_text();

    leave(cli, input);
    auto exit = cli.wait(std::chrono::seconds(20));
    ::close(input);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    EXPECT_TRUE(host.process().wait_for_stderr("by=viewer code=1 reason=\"viewer disconnect\"",
                                               std::chrono::seconds(5)))
        << host.process().stderr_text() << read_file(data.path() / "Orvik Viewer" / "logs" / "viewer-ui.log");
}

TEST(CliSessionMode, QuitAppSendsTheCloseBeforeExiting) {
    expect_close_when_leaving([](ChildProcess&, int input) {
        const std::string line = "{\"id\":1,\"cmd\":\"quit_app\"}\n";
        ASSERT_EQ(::write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    });
}

// The signal also cuts the main thread's read of stdin short: two ways out at once, and the second
// must not end the process before the first one's close went out.
TEST(CliSessionMode, SigtermSendsTheCloseBeforeExiting) {
    expect_close_when_leaving([](ChildProcess& cli, int) { cli.terminate(); });
}

// Without --no-browser the proxy address, and nothing else, goes to the desktop's opener: a stand-in
// xdg-open on PATH writes down its arguments.
TEST(CliSessionMode, OpensTheProxyAddressInTheBrowser) {
    TempDir data;
    const std::string bin = (data.path() / "bin").string();
    const std::string opened = (data.path() / "opened").string();
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    {
        std::ofstream fake(bin + "/xdg-open");
        fake << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << opened << "'\n";
    }
    ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0700), 0);
    const std::uint16_t beacon_port = free_udp_port();
    HostFixture host(HostOptions{
        .gateway = "", .extra_args = {"--beacon-target", "127.0.0.1:" + std::to_string(beacon_port)}});
    const char* path = std::getenv("PATH");
    ChildProcess cli({ORVIK_CLI_PATH, host.invite()},
                     ChildOptions{.env = {{"XDG_DATA_HOME", data.path().string()},
                                          {"ORVIK_LAN_BEACON_PORT", std::to_string(beacon_port)},
                                          {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}},
                                  .label = "orvik-viewer-cli",
                                  .echo_stderr = true});
    auto proxy =
        cli.wait_for_line("{\"event\":\"proxy-address\",\"payload\":{\"url\":\"", std::chrono::seconds(60));
    ASSERT_TRUE(proxy) << cli.stderr_text();
    const std::string url = proxy->substr(0, proxy->find('"'));
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    ASSERT_TRUE(eventually([&] { return read_file(opened) == url + "|"; }, std::chrono::seconds(10)))
        << "opener got: " << read_file(opened);
    ASSERT_TRUE(cli.wait(std::chrono::seconds(20)));
}

TEST(CliSessionMode, RefusedInvitationExitsWithTheError) {
    TempDir data;
    ChildProcess cli(
        {ORVIK_CLI_PATH, "orvik-viewer://connect?code=x"},
        ChildOptions{.env = {{"XDG_DATA_HOME", data.path().string()}}, .label = "cli", .echo_stderr = false});
    auto exit = cli.wait(std::chrono::seconds(20));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 1);
    EXPECT_TRUE(
        cli.wait_for_stderr("邀请链接格式无效，请从 Orvik 邀请页面重新打开。", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace orvik::test
