/*
 * Runs the app and preference commands against a config file in a sandbox. Calls go through a real
 * dispatcher, and a recording sink stands where the pages would listen. A change that succeeds
 * must first be saved, then announced by one event, and must answer with the full current
 * preferences. A refused or failed change must emit nothing, and a refused one must also leave the
 * file's bytes as they were.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "commands/app_commands.hpp"
#include "commands/preference_commands.hpp"
#include "common/runtime.hpp"
#include "persistence/config_file.hpp"
#include "persistence/preferences.hpp"
#include "support/temp_dir.hpp"

namespace orvik::commands {
namespace {

// The rename and remove rows further down spell out this same id, so change them together.
constexpr const char* kHost = "f2fc6e02db68767092d3f845bdc81e409b1c4e49867c01ba83a5519f57b39106";

// Records each event together with the stored port at that moment, to show the save came first.
class RecordingSink : public EventSink {
public:
    struct Seen {
        std::string event;
        std::string payload;
        std::uint16_t stored_port;
    };
    // Loads the config from disk inside the call, so stored_port is what a page would find if it
    // reloaded on the event.
    Status emit(std::string_view event, const Json& payload) override {
        seen.push_back({std::string(event), payload.dump(), persistence::load_config().port});
        return ok_status();
    }
    std::vector<Seen> seen;
};

// Stops at the first failure and returns its error, so the preference commands are not added when
// the app commands could not be.
Status register_app_and_preference_commands(Dispatcher& dispatcher, EventSink& sink) {
    if (auto s = register_app_commands(dispatcher); !s) return s;
    return register_preference_commands(dispatcher, sink);
}

// The sandbox is the first member, so it is set up before the runtime and the dispatcher and goes
// away last. SetUp registers the commands afterwards, with a sink that has seen nothing yet.
class CommandTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(register_app_and_preference_commands(dispatcher_, sink_).ok()); }

    // Text that is not JSON comes back as the parser's error without being dispatched. Otherwise
    // it blocks until the reply, which keeps the promise captured by reference alive for the
    // callback.
    Result<Json> call(std::string_view name, const std::string& args = "{}") {
        auto parsed = read_json(args);
        if (!parsed) return parsed.error();
        std::promise<Result<Json>> done;
        auto answer = done.get_future();
        dispatcher_.dispatch(name, *parsed, CallContext{"main"},
                             [&done](Result<Json> r) { done.set_value(std::move(r)); });
        return answer.get();
    }

    static std::string error_of(const Result<Json>& r) {
        return r ? "<ok: " + r->dump() + ">" : r.error().text();
    }
    // Built anew from the stored preferences on each call, so comparing a reply with it shows that
    // the reply matches what was saved.
    static std::string current() { return persistence::to_json(persistence::viewer_preferences()).dump(); }

    test::AppDataSandbox sandbox_;
    Runtime runtime_{1};
    Dispatcher dispatcher_{runtime_.executor()};
    RecordingSink sink_;
};

TEST_F(CommandTableTest, RegistersEachCommandOnce) {
    EXPECT_EQ(dispatcher_.names(),
              (std::vector<std::string>{"clear_recent_connections", "get_viewer_app_info",
                                        "get_viewer_preferences", "remove_recent_connection",
                                        "rename_recent_connection", "save_viewer_preferences"}));
    RecordingSink other;
    // The names are already taken in this dispatcher, so a second registration must report
    // failure.
    EXPECT_FALSE(register_app_and_preference_commands(dispatcher_, other).ok());
}

TEST_F(CommandTableTest, AppInfoIsFixed) {
    auto r = call("get_viewer_app_info", R"({"ignored":true})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->dump(), R"({"name":"Orvik Viewer","version":"0.1.8"})");
}

TEST_F(CommandTableTest, ReadingPreferencesEmitsNothing) {
    auto r = call("get_viewer_preferences");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->dump(), current());
    // The page is told the path of the very file the commands write to.
    EXPECT_EQ((*r)["configPath"], persistence::config_path().value().string());
    EXPECT_TRUE(sink_.seen.empty());
}

TEST_F(CommandTableTest, SuccessfulChangesEmitOneEventAfterSaving) {
    // The rename and remove rows need an existing record to work on.
    persistence::record_recent_connection(kHost, "", 8088, std::nullopt);
    struct Case {
        const char* name;
        const char* args;
    };
    // The order matters. The first row stores port 9000, which each later event must still find on
    // disk. Rename comes before remove, and clear then meets an empty list but must still succeed
    // and emit.
    const Case cases[] = {
        {"save_viewer_preferences", R"({"defaultPort":9000,"ipv4Only":true})"},
        {"save_viewer_preferences", R"({})"},  // no change still rewrites and tells the pages
        {"save_viewer_preferences", R"({"defaultPort":null,"autoOpenRemote":false,"ipv4Only":null})"},
        {"rename_recent_connection",
         R"({"hostNodeId":"f2fc6e02db68767092d3f845bdc81e409b1c4e49867c01ba83a5519f57b39106","displayName":"  显微镜 1  "})"},
        {"remove_recent_connection",
         R"({"hostNodeId":"f2fc6e02db68767092d3f845bdc81e409b1c4e49867c01ba83a5519f57b39106"})"},
        {"clear_recent_connections", R"({})"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto r = call(cases[i].name, cases[i].args);
        ASSERT_TRUE(r.ok()) << cases[i].name << ": " << r.error().text();
        EXPECT_EQ(r->dump(), current()) << cases[i].name;
        // Exactly i + 1 events after call i means that each call adds one, neither none nor two.
        ASSERT_EQ(sink_.seen.size(), i + 1) << cases[i].name;
        EXPECT_EQ(sink_.seen.back().event, "viewer-preferences-changed");
        EXPECT_EQ(sink_.seen.back().payload, "null");
        EXPECT_EQ(sink_.seen.back().stored_port, 9000) << "the event follows the save";
    }
    // A null argument leaves its setting alone: ipv4Only was set to true by the first row and is
    // still true after the third row passed null.
    const auto config = persistence::load_config();
    EXPECT_EQ(config.port, 9000);
    EXPECT_TRUE(config.ipv4Only);
    EXPECT_FALSE(config.autoOpenRemote);
    EXPECT_TRUE(config.recentConnections.empty());
}

TEST_F(CommandTableTest, RenameKeepsTheTrimmedName) {
    persistence::record_recent_connection(kHost, "", 8088, std::nullopt);
    auto r = call("rename_recent_connection",
                  std::string(R"({"hostNodeId":")") + kHost + R"(","displayName":"\u3000 显微镜 1 "})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)["recentConnections"][0]["displayName"], "显微镜 1");
}

TEST_F(CommandTableTest, RefusedChangesEmitNothingAndWriteNothing) {
    persistence::record_recent_connection(kHost, "", 8088, std::nullopt);
    // Recording the connection wrote the file, so there is content to compare against afterwards.
    const std::string before = test::read_file(persistence::config_path().value());
    struct Case {
        const char* name;
        std::string args;
        std::string error;
    };
    // Refusals come from two layers. 70000 does not fit 16 bits and is stopped by the argument
    // check, while 1023 fits but is below the lowest port the command accepts, 1024. The first row
    // also carries a valid ipv4Only, which must not be saved on its own.
    const Case cases[] = {
        {"save_viewer_preferences", R"({"defaultPort":1023,"ipv4Only":true})",
         "默认端口必须在 1024~65535 之间"},
        {"save_viewer_preferences", R"({"defaultPort":70000})",
         "invalid args `defaultPort` for command `save_viewer_preferences`: expected a 16-bit unsigned "
         "integer, got "
         "70000"},
        {"save_viewer_preferences", R"({"ipv4Only":"yes"})",
         "invalid args `ipv4Only` for command `save_viewer_preferences`: expected a boolean, got \"yes\""},
        {"rename_recent_connection", R"({"hostNodeId":"nope","displayName":"x"})", "未找到该连接记录"},
        {"rename_recent_connection", std::string(R"({"hostNodeId":")") + kHost + R"(","displayName":"   "})",
         "设备名称长度必须为 1~64 个字符"},
        {"rename_recent_connection", R"({"hostNodeId":"x"})",
         "invalid args `displayName` for command `rename_recent_connection`: missing required key"},
        {"remove_recent_connection", R"({"hostNodeId":"F2FC"})", "未找到该连接记录"},
        {"remove_recent_connection", R"({"hostNodeId":null})",
         "invalid args `hostNodeId` for command `remove_recent_connection`: expected a string, got null"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(call(c.name, c.args)), c.error) << c.args;
    EXPECT_TRUE(sink_.seen.empty());
    // Comparing bytes also catches a rewrite that changed only the layout of the file.
    EXPECT_EQ(test::read_file(persistence::config_path().value()), before);
}

TEST_F(CommandTableTest, SaveFailureReachesThePageWithItsCause) {
    // A folder where the file should be: loading reads defaults, saving cannot replace it.
    std::filesystem::create_directories(persistence::config_path().value());
    const std::string text = error_of(call("save_viewer_preferences", R"({"defaultPort":9000})"));
    // rfind from position 0 tests for a prefix. The cause after it comes from the system and can
    // differ, so the next check only asks that there is one.
    EXPECT_EQ(text.rfind("保存配置失败: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("保存配置失败: ").size()) << text;
    EXPECT_TRUE(sink_.seen.empty());
}

}  // namespace
}  // namespace orvik::commands
