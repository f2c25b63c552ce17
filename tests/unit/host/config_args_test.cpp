// `--config FILE`: the file's options in front of the command line's, filtered for the credential
// commands, and every fault of the file named with its line.
#include <gtest/gtest.h>

#include "host/args.hpp"
#include "host/config_args.hpp"
#include "support/temp_dir.hpp"

namespace orvik::host {
namespace {

// Writes configuration files into a temporary folder and runs whole command lines through both
// stages of option handling. parse_with() lets expand_config() replace --config with the file's
// options and hands the result to parse_args(), whose Command holds the arguments of the chosen
// subcommand. An error from either stage comes back through the same Result, so the tests see what
// a user of the program would see.
class ConfigArgsTest : public ::testing::Test {
protected:
    // The counter gives each call its own file, because the fault table creates several before the
    // first is parsed.
    std::string file(const std::string& content) {
        const auto path = dir_.path() / ("host" + std::to_string(++count_) + ".conf");
        orvik::test::write_file(path, content);
        return path.string();
    }
    Result<Command> parse_with(std::vector<std::string> args) {
        const std::vector<std::string_view> views(args.begin(), args.end());
        auto expanded = expand_config(views);
        if (!expanded) return std::move(expanded).error();
        // These views borrow from the strings in `expanded`, which must stay alive until
        // parse_args() returns.
        return parse_args(std::vector<std::string_view>(expanded->begin(), expanded->end()));
    }

    orvik::test::TempDir dir_;
    int count_ = 0;
};

// Covers the syntax in one text: a comment, a blank line, spaces around a line, a value with an
// inner space and an option without a value.
const char* const kServiceFile =
    "# the service's options\n"
    "gateway = 127.0.0.1:8080\n"
    "  state-dir = /var/lib/orvik-host  \n"
    "\n"
    "relay = https://relay.example.org\n"
    "name = Scope 1\n"
    "metrics-listen = 127.0.0.1:9465\n"
    "no-beacon\n";

TEST_F(ConfigArgsTest, TheAgentTakesEveryOptionAndTheCommandLineOverrides) {
    // The file's options come first. For a single value the later one wins, so port 9090 replaces
    // 8080, while relays add up in order, the file's before the command line's.
    auto cmd = parse_with(
        {"--config", file(kServiceFile), "--gateway", "127.0.0.1:9090", "--relay=http://127.0.0.1:1"});
    ASSERT_TRUE(cmd.ok()) << cmd.error().text();
    const auto& run = std::get<RunArgs>(*cmd);
    EXPECT_EQ(run.gateway.port(), 9090);
    EXPECT_EQ(run.state_dir, std::filesystem::path("/var/lib/orvik-host"));
    EXPECT_EQ(run.relays, (std::vector<std::string>{"https://relay.example.org", "http://127.0.0.1:1"}));
    EXPECT_EQ(run.name, std::optional<std::string>("Scope 1"));
    ASSERT_TRUE(run.metrics_listen);
    EXPECT_EQ(run.metrics_listen->port(), 9465);
    EXPECT_FALSE(run.beacon_target);
}

TEST_F(ConfigArgsTest, CredentialCommandsTakeOnlyWhatTheyUnderstand) {
    const std::string service = file(kServiceFile);
    // The file also sets gateway, metrics-listen and no-beacon, which must be dropped here so that
    // one file can serve the agent and the credential commands.
    auto issue = parse_with({"credential", "issue", "--ttl", "60", "--config=" + service});
    ASSERT_TRUE(issue.ok()) << issue.error().text();
    const auto& i = std::get<IssueArgs>(*issue);
    EXPECT_EQ(i.state_dir, std::filesystem::path("/var/lib/orvik-host"));
    EXPECT_EQ(i.relays, std::vector<std::string>{"https://relay.example.org"});
    EXPECT_EQ(i.name, std::optional<std::string>("Scope 1"));
    EXPECT_EQ(i.ttl, std::chrono::seconds(60));

    // The id after the file name must remain a positional argument.
    auto revoke = parse_with({"credential", "revoke", "--config", service, "0123456789abcdef"});
    ASSERT_TRUE(revoke.ok()) << revoke.error().text();
    EXPECT_EQ(std::get<RevokeArgs>(*revoke).state_dir, std::filesystem::path("/var/lib/orvik-host"));
    EXPECT_EQ(std::get<RevokeArgs>(*revoke).id, "0123456789abcdef");

    auto list = parse_with({"credential", "list", "--config", service, "--state-dir", "/tmp/other"});
    ASSERT_TRUE(list.ok()) << list.error().text();
    EXPECT_EQ(std::get<ListArgs>(*list).state_dir, std::filesystem::path("/tmp/other"));
}

TEST_F(ConfigArgsTest, FaultsAreNamed) {
    // Each error is only a part of the full message. Line numbers start at 1, and the wrong line
    // is named even when a valid one precedes it.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--config", file("gateway = 127.0.0.1:80\n--gateway = x\n")}, "line 2: expected \"name = value\""},
        {{"--config", file("Gateway = 127.0.0.1:80\n")}, "line 1: expected"},
        {{"--config", file("config = /etc/other\n")}, "cannot name another"},
        {{"--config", (dir_.path() / "missing.conf").string()}, "cannot read the configuration file"},
        {{"--gateway", "127.0.0.1:80", "--config"}, "--config needs a file"},
        {{"--config", file("gateway = 127.0.0.1:80\nbogus = 1\n")}, "unknown option --bogus"},
        {{"--config", file("gateway = 127.0.0.1:80\nmetrics-listen = 0.0.0.0:9465\n")}, "loopback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto cmd = parse_with(c.args);
        ASSERT_FALSE(cmd.ok());
        EXPECT_NE(cmd.error().text().find(c.error), std::string::npos) << cmd.error().text();
    }
}

}  // namespace
}  // namespace orvik::host
