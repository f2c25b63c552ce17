/*
 * Checks how the viewer's configuration is read, written and changed, by putting exact text in the
 * file or saving a value and then comparing bytes and fields. Damage is looked at from two sides:
 * parse_config reports it as an error, while load_config gives the defaults and leaves the file
 * alone. Failed saves are told apart by their outer message, which names the step, with the reason
 * as its cause. The last test runs change_config from several threads beside a plain reader, to
 * show that no change is lost and no half-written file is seen.
 */
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "config_fixture.hpp"
#include "persistence/config_file.hpp"
#include "platform/file_read.hpp"
#include "support/file_facts.hpp"

namespace orvik::persistence::test {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte, so the key order, the two-space indent and the missing line feed at the
// end are all fixed by it.
const std::string kDefaultFile =
    "{\n"
    "  \"port\": 8088,\n"
    "  \"autoOpenRemote\": true,\n"
    "  \"ipv4Only\": false,\n"
    "  \"recentConnections\": []\n"
    "}";

// Lists whatever lies beside the configuration file, such as a temporary file that a failed save
// did not remove.
std::vector<fs::path> leftovers_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() != "viewer-config.json") out.push_back(entry.path());
    }
    return out;
}

TEST_F(ConfigTest, MissingFileReadsAsDefaultsAndIsNotCreated) {
    EXPECT_EQ(load_config(), StoredConfig{});
    // The literal values are checked too, since the comparison above would still hold if the
    // defaults in StoredConfig changed.
    EXPECT_EQ(load_config().port, 8088);
    EXPECT_TRUE(load_config().autoOpenRemote);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(config_path().value(), file());
}

TEST_F(ConfigTest, DefaultFileIsExactlyFiveLines) {
    store(StoredConfig{});
    EXPECT_EQ(file_text(), kDefaultFile);
}

TEST_F(ConfigTest, RecordsArePrettyPrintedInFixedOrder) {
    StoredConfig config;
    config.port = 9000;
    config.ipv4Only = true;
    config.autoOpenRemote = false;
    config.recentConnections.push_back(recent("aaaa", "显微镜 1", 1700000001, 8089));
    config.recentConnections.back().encryptedPairingCode = "c2VhbGVk";
    // A quote in the name has to be escaped, and zeros are written out like other numbers. This
    // record has a transport kind but no pairing code and the first the reverse, so both optional
    // keys are seen with a value and as null.
    config.recentConnections.push_back(recent("bbbb", "b\"q", 0, 0));
    config.recentConnections.back().lastTransportKind = "relay";
    store(config);
    EXPECT_EQ(file_text(),
              "{\n"
              "  \"port\": 9000,\n"
              "  \"autoOpenRemote\": false,\n"
              "  \"ipv4Only\": true,\n"
              "  \"recentConnections\": [\n"
              "    {\n"
              "      \"hostNodeId\": \"aaaa\",\n"
              "      \"displayName\": \"显微镜 1\",\n"
              "      \"lastConnectedAt\": 1700000001,\n"
              "      \"lastPort\": 8089,\n"
              "      \"lastTransportKind\": null,\n"
              "      \"encryptedPairingCode\": \"c2VhbGVk\"\n"
              "    },\n"
              "    {\n"
              "      \"hostNodeId\": \"bbbb\",\n"
              "      \"displayName\": \"b\\\"q\",\n"
              "      \"lastConnectedAt\": 0,\n"
              "      \"lastPort\": 0,\n"
              "      \"lastTransportKind\": \"relay\",\n"
              "      \"encryptedPairingCode\": null\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(load_config(), config);
}

struct GoodFile {
    const char* name;
    std::string text;
    StoredConfig expected;
};

TEST_F(ConfigTest, AcceptedFiles) {
    // The inside of a record without its braces, so that cases can put further keys before or
    // after it.
    const std::string record = R"("hostNodeId":"h","displayName":"n","lastConnectedAt":5,"lastPort":9)";
    // The same record as a value, differing only in its transport kind.
    auto kind = [](std::optional<std::string> k) {
        auto r = recent("h", "n", 5, 9);
        r.lastTransportKind = std::move(k);
        return r;
    };
    // Keys that are absent take their defaults and unknown ones are passed over, at the top and
    // inside a record. The ports include both ends of the 16-bit range. The largest time is 2^64 -
    // 1; a reader that went through a double would round it up to 2^64.
    const GoodFile cases[] = {
        {"only port", R"({"port": 9000})", with_port(9000)},
        {"empty object", "{}", StoredConfig{}},
        {"port below 1024 kept", R"({"port":80})", with_port(80)},
        {"port zero", R"({"port":0})", with_port(0)},
        {"port maximum", R"({"port":65535})", with_port(65535)},
        {"trailing white space", "{\"port\":9001} \t\r\n ", with_port(9001)},
        {"unknown keys", R"({"theme":"dark","port":9002,"extra":{"a":[1,2]}})", with_port(9002)},
        {"transport kind absent", "{\"recentConnections\":[{" + record + "}]}",
         with_recent(kind(std::nullopt))},
        {"transport kind null", "{\"recentConnections\":[{" + record + ",\"lastTransportKind\":null}]}",
         with_recent(kind(std::nullopt))},
        {"transport kind text", "{\"recentConnections\":[{" + record + ",\"lastTransportKind\":\"direct\"}]}",
         with_recent(kind("direct"))},
        {"unknown record key", "{\"recentConnections\":[{\"x\":1," + record + "}]}",
         with_recent(kind(std::nullopt))},
        {"largest time",
         R"({"recentConnections":[{"hostNodeId":"h","displayName":"n","lastConnectedAt":18446744073709551615,"lastPort":9}]})",
         with_recent(recent("h", "n", 18446744073709551615ull, 9))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(c.text);
        EXPECT_EQ(load_config(), c.expected);
        // load_config alone cannot tell acceptance from refusal where the expected value is the
        // default, as with "{}", so the parser is asked as well.
        auto parsed = parse_config(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    }
}

TEST_F(ConfigTest, UnknownKeysAndNullKindsAreGoneAfterTheNextSave) {
    put_file(
        R"({"theme":"dark","port":9000,"recentConnections":[)"
        R"({"hostNodeId":"a","displayName":"A","lastConnectedAt":1,"lastPort":2,"note":"x"},)"
        R"({"hostNodeId":"b","displayName":"B","lastConnectedAt":3,"lastPort":4,"lastTransportKind":null}]})");
    // Loading keeps just what StoredConfig has fields for, and saving writes those fields, which
    // is how the unknown keys disappear.
    store(load_config());
    const std::string text = file_text();
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_EQ(text.find("note"), std::string::npos);
    // Read as plain JSON, because parse_config gives the same value for an absent key and a null
    // one. The first record lacked the transport kind and the second had it as null; both must now
    // hold an explicit null.
    auto reread = read_json(text);
    ASSERT_TRUE(reread.ok());
    for (const auto& r : (*reread)["recentConnections"]) {
        EXPECT_TRUE(r.contains("lastTransportKind") && r["lastTransportKind"].is_null());
        EXPECT_TRUE(r.contains("encryptedPairingCode") && r["encryptedPairingCode"].is_null());
    }
}

TEST_F(ConfigTest, DamagedFilesReadAsDefaultsAndTheNextSaveReplacesThem) {
    const std::string record = R"("hostNodeId":"h","displayName":"n","lastConnectedAt":5,"lastPort":9)";
    // Numbers must be integers in form as well as in value, so 9000.0 and 9e3 are refused. The
    // limits are passed by one: 65536 for a port, 2^64 for a time. Repeated keys, text after the
    // object, a byte order mark, invalid UTF-8 and a top level that is no object are damage too.
    const std::string bad[] = {
        R"({"port":70000})",
        R"({"port":-1})",
        R"({"port":null})",
        R"({"port":9000.5})",
        R"({"port":9000.0})",
        R"({"port":9e3})",
        R"({"port":"9000"})",
        R"({"ipv4Only":"yes"})",
        R"({"ipv4Only":null})",
        R"({"autoOpenRemote":1})",
        R"({"recentConnections":null})",
        R"({"recentConnections":{}})",
        R"({"recentConnections":[1]})",
        R"({"recentConnections":[{"hostNodeId":"h","lastConnectedAt":5,"lastPort":9}]})",  // no displayName
        R"({"recentConnections":[{"displayName":"n","lastConnectedAt":5,"lastPort":9}]})",
        R"({"recentConnections":[{"hostNodeId":"h","displayName":"n","lastPort":9}]})",
        R"({"recentConnections":[{"hostNodeId":"h","displayName":"n","lastConnectedAt":5}]})",
        R"({"recentConnections":[{"hostNodeId":1,"displayName":"n","lastConnectedAt":5,"lastPort":9}]})",
        R"({"recentConnections":[{"hostNodeId":"h","displayName":null,"lastConnectedAt":5,"lastPort":9}]})",
        R"({"recentConnections":[{"hostNodeId":"h","displayName":"n","lastConnectedAt":-5,"lastPort":9}]})",
        R"({"recentConnections":[{"hostNodeId":"h","displayName":"n","lastConnectedAt":1.5,"lastPort":9}]})",
        R"({"recentConnections":[{"hostNodeId":"h","displayName":"n","lastConnectedAt":18446744073709551616,"lastPort":9}]})",
        R"({"recentConnections":[{"hostNodeId":"h","displayName":"n","lastConnectedAt":5,"lastPort":65536}]})",
        "{\"recentConnections\":[{" + record + ",\"lastTransportKind\":5}]}",
        "{\"recentConnections\":[{" + record + ",\"encryptedPairingCode\":false}]}",
        "{\"recentConnections\":[{" + record + ",\"hostNodeId\":\"h\"}]}",  // repeated key in a record
        "{\"recentConnections\":[{" + record + "}, 7]}",                    // one bad element fails all
        R"({"port":9000,"port":9001})",
        R"({"port":9000} trailing)",
        R"({"port":9000}{})",
        "\xEF\xBB\xBF{\"port\":9000}",
        "{\"recentConnections\":[{\"hostNodeId\":\"\xff\",\"displayName\":\"n\",\"lastConnectedAt\":5,"
        "\"lastPort\":9}]}",
        "[]",
        "null",
        "9000",
        "",
        "{\"port\":9000",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        put_file(text);
        // Nothing is rescued from a damaged file: `{"port":9000} trailing` reads with port 8088,
        // not 9000.
        EXPECT_EQ(load_config(), StoredConfig{});
        EXPECT_FALSE(parse_config(text).ok());
        EXPECT_EQ(file_text(), text) << "reading must leave the damaged file alone";
    }
    // The file of the last case is still damaged; the next save writes a clean one.
    put_file(R"({"port":9000,"recentConnections":[{"hostNodeId":"h","lastConnectedAt":5,"lastPort":9}]})");
    // The port in this file is well formed, but the record has no displayName, so the load gives
    // plain defaults. The saved file therefore has port 9100 and an empty list.
    StoredConfig config = load_config();
    config.port = 9100;
    store(config);
    EXPECT_EQ(file_text(),
              "{\n  \"port\": 9100,\n  \"autoOpenRemote\": true,\n  \"ipv4Only\": false,\n"
              "  \"recentConnections\": []\n}");
}

TEST_F(ConfigTest, AFolderWhereTheFileShouldBeReadsAsDefaults) {
    // Makes a folder under the file's own name, so the path exists but cannot be read as a file.
    fs::create_directories(file());
    EXPECT_EQ(load_config(), StoredConfig{});
}

TEST_F(ConfigTest, SerializeAndParseAgree) {
    StoredConfig config;
    config.port = 1;
    // Chosen to strain the round trip: control characters that JSON must escape, text outside
    // ASCII, and the largest time and port.
    config.recentConnections.push_back(recent("\u00e9\t\u0001", "\u3000名", 18446744073709551615ull, 65535));
    config.recentConnections.back().encryptedPairingCode = "";
    auto bytes = serialize_config(config);
    ASSERT_TRUE(bytes.ok());
    auto parsed = parse_config(*bytes);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(*parsed, config);
}

TEST_F(ConfigTest, CreatingTheFolderFailsWithItsCause) {
    // Tests run as root, so permissions cannot block us: put a regular file where the folder goes.
    orvik::test::TempDir other;
    write_file(other.path() / "blocker", "not a folder");
    // From here the data folder's path is that of a regular file, so it cannot be created as a
    // folder.
    orvik::test::AppDataRedirect redirect(other.path() / "blocker");

    const Status saved = save_config(StoredConfig{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "创建配置目录失败");
    ASSERT_NE(saved.error().cause(), nullptr);
    EXPECT_FALSE(saved.error().cause()->message().empty());
    // message() holds the failed step alone; text() goes on with a colon and the cause.
    EXPECT_EQ(saved.error().text().rfind("创建配置目录失败: ", 0), 0u) << saved.error().text();
    // Under the same obstacle a read reports nothing and gives the defaults.
    EXPECT_EQ(load_config(), StoredConfig{});
}

TEST_F(ConfigTest, WritingFailsWithItsCauseAndLeavesNoTemporaryFile) {
    fs::create_directories(file() / "occupied");  // a non-empty folder cannot be renamed over
    const Status saved = save_config(StoredConfig{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "保存配置失败");
    ASSERT_NE(saved.error().cause(), nullptr);
    EXPECT_FALSE(saved.error().cause()->message().empty());
    // leftovers_in skips the configuration's own name, so the folder that blocks the save is not
    // counted.
    EXPECT_TRUE(leftovers_in(sandbox.app_dir()).empty());
}

TEST_F(ConfigTest, SerialisingFailsWithItsCauseAndWritesNothing) {
    store(with_port(9000));
    // Taken after the first save. Comparing the identity shows that the file was not replaced,
    // which comparing its contents could miss.
    const FileIdentity before = identity_of(file());
    // The byte 0xff never occurs in UTF-8, so this name has no JSON form and the save stops at
    // serialising, before the file is touched.
    const Status saved = save_config(with_recent(recent("h", "bad \xff name")));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "序列化配置失败");
    ASSERT_NE(saved.error().cause(), nullptr);
    EXPECT_EQ(identity_of(file()), before);
    EXPECT_EQ(load_config().port, 9000);
}

TEST_F(ConfigTest, AbandonedChangeWritesNothing) {
    auto result = change_config([](StoredConfig& c) -> Status {
        // The port is changed before the error is returned, so the test shows that a half-made
        // change is dropped with it.
        c.port = 1;
        return Error("changed my mind");
    });
    ASSERT_FALSE(result.ok());
    // The callback's error comes back as it is, with no step named in front.
    EXPECT_EQ(result.error().text(), "changed my mind");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigTest, ChangeReturnsWhatItSaved) {
    auto result = change_config([](StoredConfig& c) -> Status {
        c.ipv4Only = true;
        return ok_status();
    });
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->ipv4Only);
    // The value handed back equals what a new read finds, so a caller can go on with it without
    // loading again.
    EXPECT_EQ(load_config(), *result);
}

TEST_F(ConfigTest, ConcurrentChangesAreNeverLost) {
    if (!orvik::test::replaces_files_held_open())
        GTEST_SKIP()
            << "no POSIX-semantics rename (Wine 8 lacks FileRenameInfoEx): saves wait out the reader";
    // The port serves as a counter from 0. Each cycle reads it, adds one and saves; if two cycles
    // started from the same value, one addition would vanish and the total would fall short of 4 *
    // 40 = 160.
    store(with_port(0));
    constexpr int kThreads = 4, kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kRounds; ++i) {
                (void)change_config([](StoredConfig& c) -> Status {
                    ++c.port;
                    return ok_status();
                });
            }
        });
    }
    // Plain reads run beside the cycles and always see a whole file.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // Read as the viewer reads it (on Windows letting a save rename over the open file).
            auto text = platform::read_file_if_present(file());
            // A failed ASSERT here leaves just the lambda: the reader ends, and the writers and
            // the joins below go on.
            ASSERT_TRUE(text.ok()) << text.error().text();
            // A missing file becomes empty text, which parse_config refuses. A save that removed
            // the old file before the new one was in place could therefore fail here.
            auto parsed = parse_config(text->value_or(""));
            EXPECT_TRUE(parsed.ok());
        }
    });
    // The order matters: the reader runs until `done` is set, so joining it first would never
    // return, and setting `done` first would end the reads while saves still run.
    for (auto& t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(load_config().port, kThreads * kRounds);
}

}  // namespace
}  // namespace orvik::persistence::test
