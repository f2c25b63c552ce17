/*
 * Checks how the host's command line becomes one of several argument types held in a variant: run,
 * issue, revoke, list or help. Each test feeds a list of words through one helper and then looks
 * at the chosen alternative or at the exact error text. Without the word "credential" in front,
 * the words are read as options for run mode. The messages are compared in full, so rewording one
 * means changing the table here too.
 */
#include <gtest/gtest.h>

#include "host/args.hpp"

namespace orvik::host {
namespace {

// Lets a test write the words as a braced list. The views point at string literals, so their
// characters outlive the vector, which is gone once this returns.
Result<Command> parse(std::vector<std::string_view> args) {
    return parse_args(args);
}

TEST(HostArgs, RunModeReadsEveryOption) {
    // Mixes "--option value" with "--option=value" on purpose, as both forms must give the same
    // result.
    auto cmd = parse({"--gateway", "127.0.0.1:8080", "--listen=[::1]:4433", "--state-dir", "/tmp/s",
                      "--relay", "http://127.0.0.1:3340", "--relay=https://relay.example/", "--name",
                      "Scope 3", "--idle-timeout-ms", "1500", "--auth-timeout-ms=250"});
    ASSERT_TRUE(cmd.ok()) << cmd.error().text();
    // std::get throws if the variant holds another alternative, so a command line read as the
    // wrong mode fails the test here.
    const auto& run = std::get<RunArgs>(*cmd);
    EXPECT_EQ(run.gateway.address().to_string(), "127.0.0.1");
    EXPECT_EQ(run.gateway.port(), 8080);
    ASSERT_TRUE(run.listen);
    // The brackets only separate the IPv6 address from its port and are not part of the address.
    EXPECT_EQ(run.listen->address().to_string(), "::1");
    EXPECT_EQ(run.listen->port(), 4433);
    EXPECT_EQ(run.state_dir, std::filesystem::path("/tmp/s"));
    // A repeated --relay adds to the list, in the order given, and does not replace the earlier
    // one.
    EXPECT_EQ(run.relays, (std::vector<std::string>{"http://127.0.0.1:3340", "https://relay.example/"}));
    EXPECT_EQ(run.name, std::optional<std::string>("Scope 3"));
    EXPECT_EQ(run.idle_timeout, std::optional(std::chrono::milliseconds(1500)));
    EXPECT_EQ(run.auth_timeout, std::chrono::milliseconds(250));
}

TEST(HostArgs, RunModeDefaults) {
    auto cmd = parse({"--gateway", "127.0.0.1:80"});
    ASSERT_TRUE(cmd.ok()) << cmd.error().text();
    const auto& run = std::get<RunArgs>(*cmd);
    EXPECT_FALSE(run.listen);
    EXPECT_FALSE(run.state_dir);
    EXPECT_TRUE(run.relays.empty());
    // Without the option the idle timeout stays unset, whereas the authentication timeout always
    // has a value, 10 seconds by default.
    EXPECT_FALSE(run.idle_timeout);
    EXPECT_EQ(run.auth_timeout, std::chrono::seconds(10));
}

TEST(HostArgs, CredentialCommands) {
    auto issue = parse({"credential", "issue", "--ttl", "60", "--state-dir", "/s", "--relay", "http://r:1"});
    ASSERT_TRUE(issue.ok()) << issue.error().text();
    EXPECT_EQ(std::get<IssueArgs>(*issue).ttl, std::chrono::seconds(60));
    EXPECT_EQ(std::get<IssueArgs>(*issue).relays.size(), 1u);

    auto default_ttl = parse({"credential", "issue"});
    ASSERT_TRUE(default_ttl.ok());
    // 24 * 30 hours is 30 days, or 2,592,000 seconds; chrono converts the units before comparing.
    EXPECT_EQ(std::get<IssueArgs>(*default_ttl).ttl, std::chrono::hours(24 * 30));

    // The id is found by being no option, so it may also follow the options.
    auto revoke = parse({"credential", "revoke", "--state-dir=/s", "0123456789abcdef"});
    ASSERT_TRUE(revoke.ok()) << revoke.error().text();
    EXPECT_EQ(std::get<RevokeArgs>(*revoke).id, "0123456789abcdef");
    EXPECT_EQ(std::get<RevokeArgs>(*revoke).state_dir, std::filesystem::path("/s"));

    auto list = parse({"credential", "list"});
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(std::holds_alternative<ListArgs>(*list));

    // --help wins even though the rest would make a complete run command.
    EXPECT_TRUE(std::holds_alternative<HelpArgs>(*parse({"--gateway", "1.2.3.4:5", "--help"})));
}

TEST(HostArgs, RefusesBadArguments) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;
    };
    // "::1:80" is refused because its last colon could belong to the address; IPv6 needs brackets.
    // 65536 is one above the highest port, and port 0 is refused since nothing can be reached
    // there. "-1" after --ttl is taken as its value, not as another option. 9999999999999 seconds
    // is over 300,000 years, far past the limit of 100.
    const Case cases[] = {
        {{}, "--gateway ADDR:PORT is required"},
        {{"--gateway"}, "--gateway needs a value"},
        {{"--gateway", "localhost:80"}, "--gateway: \"localhost\" is not a numeric IP address"},
        {{"--gateway", "127.0.0.1"}, "--gateway: expected ADDRESS:PORT, got \"127.0.0.1\""},
        {{"--gateway", "127.0.0.1:0"}, "--gateway: port 0 is not a gateway port"},
        {{"--gateway", "127.0.0.1:65536"}, "--gateway: \"65536\" is not a port number"},
        {{"--gateway", "::1:80"}, "--gateway: expected ADDRESS:PORT, got \"::1:80\""},
        {{"--gateway", "[::1]80"}, "--gateway: expected [ADDRESS]:PORT, got \"[::1]80\""},
        {{"--gateway", "127.0.0.1:80", "--listen", "127.0.0.1:x"}, "--listen: \"x\" is not a port number"},
        {{"--gateway", "127.0.0.1:80", "--relay", "not a url"},
         "--relay needs an absolute URL with a host, got \"not a url\""},
        {{"--gateway", "127.0.0.1:80", "--idle-timeout-ms", "0"},
         "--idle-timeout-ms needs a positive whole number, got \"0\""},
        {{"--gateway", "127.0.0.1:80", "--auth-timeout-ms", "5s"},
         "--auth-timeout-ms needs a positive whole number, got \"5s\""},
        {{"--gateway", "127.0.0.1:80", "--bogus", "1"}, "unknown option --bogus"},
        {{"--gateway", "127.0.0.1:80", "stray"}, "unexpected argument \"stray\""},
        {{"credential"}, "credential needs one of: issue, revoke, list"},
        {{"credential", "rotate"}, "unknown credential command \"rotate\""},
        {{"credential", "revoke"}, "credential revoke needs the credential id"},
        {{"credential", "revoke", "a", "b"}, "credential revoke takes one id"},
        {{"credential", "issue", "--ttl", "-1"}, "--ttl needs a positive whole number, got \"-1\""},
        {{"credential", "issue", "--ttl", "9999999999999"}, "--ttl is longer than 100 years"},
        {{"credential", "list", "--state-dir", ""}, "--state-dir needs a folder"},
    };
    for (const auto& c : cases) {
        auto cmd = parse(c.args);
        // Stops at the first command line that is wrongly accepted, because there would be no
        // error text to compare. The expected message tells which case it was.
        ASSERT_FALSE(cmd.ok()) << c.error;
        EXPECT_EQ(cmd.error().text(), c.error);
    }
}

}  // namespace
}  // namespace orvik::host
