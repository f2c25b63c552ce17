/*
 * Runs the preference and recent-connection functions against a private data folder and checks the
 * outcome at up to three levels: the returned view, the configuration loaded again from disk, and
 * the raw file. The fixture is built anew for each test, so records do not carry over between
 * tests. Where nothing may be written, the file's identity is taken before and after the call.
 * Stored credentials are checked by reading them back through the quick-connect reader, because
 * the sealed text differs from one sealing to the next. The final test runs renames and path
 * reports on the same records from several threads.
 */
#include "persistence/preferences.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/time.hpp"
#include "config_fixture.hpp"
#include "persistence/quick_connect.hpp"

namespace orvik::persistence::test {
namespace {

namespace fs = std::filesystem;

// Two ids of 64 characters that differ at both ends, so their shortened names differ as well:
// 01234567...abcdef and fedcba98...543210.
const std::string kNodeA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kNodeB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Pads the decimal number with zeros on the left to the 64 characters of a full id: node_id(50) is
// 62 zeros followed by "50". Distinct non-negative numbers give distinct ids.
std::string node_id(int i) {
    std::string id = std::to_string(i);
    return std::string(64 - id.size(), '0') + id;
}

// The count is in units, not bytes: repeat("显", 64) holds 64 characters but 192 bytes of UTF-8.
// The rename test relies on that gap to tell a limit in characters from a limit in bytes.
std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

using PreferencesTest = ConfigTest;

// Compares the whole text, so a moved, added or missing key fails the test. The first record has
// no transport kind and must show it as null instead of leaving the key out.
TEST_F(PreferencesTest, JsonHasTheFixedKeyOrder) {
    ViewerPreferences prefs;
    prefs.defaultPort = 8088;
    prefs.recentConnections.push_back({"h", "名", 5, 9, std::nullopt, false});
    prefs.recentConnections.push_back({"i", "n", 6, 10, "direct", true});
    prefs.configPath = "/data/Orvik Viewer/viewer-config.json";
    EXPECT_EQ(
        to_json(prefs).dump(-1, ' ', false),
        R"({"defaultPort":8088,"ipv4Only":false,"recentConnections":[)"
        R"({"hostNodeId":"h","displayName":"名","lastConnectedAt":5,"lastPort":9,"lastTransportKind":null,"quickConnectAvailable":false},)"
        R"({"hostNodeId":"i","displayName":"n","lastConnectedAt":6,"lastPort":10,"lastTransportKind":"direct","quickConnectAvailable":true}],)"
        R"("configPath":"/data/Orvik Viewer/viewer-config.json"})");
}

TEST_F(PreferencesTest, ReflectsTheFileAndNeverShowsTheCredential) {
    StoredConfig config;
    config.port = 9000;
    config.ipv4Only = true;
    config.recentConnections.push_back(recent("h1", "one", 10, 9001));
    // This is plain text that was never sealed, yet the record must be reported as available
    // below. Availability therefore says that a credential is stored, not that it can be opened.
    config.recentConnections.back().encryptedPairingCode = "secret-text";
    config.recentConnections.push_back(recent("h2", "two", 5, 9002));
    store(config);

    const ViewerPreferences prefs = viewer_preferences();
    EXPECT_EQ(prefs.defaultPort, 9000);
    EXPECT_TRUE(prefs.ipv4Only);
    EXPECT_EQ(prefs.configPath, file().string());
    ASSERT_EQ(prefs.recentConnections.size(), 2u);
    EXPECT_EQ(prefs.recentConnections[0].hostNodeId, "h1");
    EXPECT_TRUE(prefs.recentConnections[0].quickConnectAvailable);
    EXPECT_FALSE(prefs.recentConnections[1].quickConnectAvailable);
    EXPECT_EQ(to_json(prefs).dump().find("secret-text"), std::string::npos);
}

// A long id becomes its first 8 characters, three dots and its last 6, which makes 17 characters.
// An id of 18 characters is still kept whole; the shortening starts at 19.
TEST_F(PreferencesTest, NewHostsAreNamedByTheirShortId) {
    const std::pair<std::string, std::string> cases[] = {
        {kNodeA, "01234567...abcdef"},
        {"0123456789ab", "0123456789ab"},
        {"0123456789abcdef01", "0123456789abcdef01"},
        {"0123456789abcdef012", "01234567...def012" /* 19 characters are shortened */},
    };
    // The cases share one file and the list grows with each of them. A newly recorded host goes to
    // the front, so front() is the record of the current case.
    for (const auto& [id, name] : cases) {
        SCOPED_TRACE(id);
        record_recent_connection(id, "OV1.code", 8090, std::nullopt);
        const auto prefs = viewer_preferences();
        ASSERT_FALSE(prefs.recentConnections.empty());
        EXPECT_EQ(prefs.recentConnections.front().hostNodeId, id);
        EXPECT_EQ(prefs.recentConnections.front().displayName, name);
    }
}

TEST_F(PreferencesTest, RecordingStoresPortTimeAndASealedCode) {
    // The clock counts whole seconds, so the stored time is bracketed by a reading before and one
    // after. Both bounds are inclusive because everything may happen within the same second.
    const std::uint64_t before = unix_seconds_now();
    record_recent_connection(kNodeA, "OV1.first", 8091, std::nullopt);
    const StoredConfig config = load_config();
    ASSERT_EQ(config.recentConnections.size(), 1u);
    const auto& r = config.recentConnections.front();
    EXPECT_EQ(r.lastPort, 8091);
    EXPECT_GE(r.lastConnectedAt, before);
    EXPECT_LE(r.lastConnectedAt, unix_seconds_now());
    EXPECT_FALSE(r.lastTransportKind.has_value());
    ASSERT_TRUE(r.encryptedPairingCode.has_value());
    EXPECT_EQ(file_text().find("OV1.first"), std::string::npos) << "the code must never be stored in clear";
    // The missing plain text alone would also fit a damaged credential. Reading it back proves
    // that what was stored still opens to the original code.
    auto credential = read_quick_connect_credential(kNodeA);
    ASSERT_TRUE(credential.ok()) << credential.error().text();
    EXPECT_EQ(credential->pairingCode, "OV1.first");
    EXPECT_EQ(credential->lastPort, 8091);
}

// Gives the first host a custom name, a transport kind and an older credential, then records it
// again. The name must survive, while port, credential and kind come from the new connection; the
// kind is passed as nullopt, so "relay" must disappear.
TEST_F(PreferencesTest, ReconnectMovesToFrontKeepsNameReplacesCredentialAndResetsKind) {
    record_recent_connection(kNodeA, "OV1.old", 8090, std::nullopt);
    record_recent_connection(kNodeB, "OV1.b", 8091, std::nullopt);
    ASSERT_TRUE(rename_recent_connection(kNodeA, "实验室").ok());
    update_recent_transport(kNodeA, 8090, "relay");
    // The second host was recorded later and stands in front. Neither the rename nor the path
    // report moves a record, so the first host's credential is at index 1.
    const std::string old_credential = *load_config().recentConnections[1].encryptedPairingCode;

    record_recent_connection(kNodeA, "OV1.new", 8095, std::nullopt);

    const StoredConfig config = load_config();
    ASSERT_EQ(config.recentConnections.size(), 2u);
    const auto& front = config.recentConnections[0];
    EXPECT_EQ(front.hostNodeId, kNodeA);
    EXPECT_EQ(front.displayName, "实验室");
    EXPECT_EQ(front.lastPort, 8095);
    EXPECT_FALSE(front.lastTransportKind.has_value());
    ASSERT_TRUE(front.encryptedPairingCode.has_value());
    // A different text does not yet prove a different code, since sealing the same code twice also
    // gives different texts. The read below settles that the new code replaced the old one.
    EXPECT_NE(*front.encryptedPairingCode, old_credential);
    EXPECT_EQ(read_quick_connect_credential(kNodeA)->pairingCode, "OV1.new");
    EXPECT_EQ(config.recentConnections[1].hostNodeId, kNodeB);
}

// An empty code means that none was supplied, not that the stored one should be erased. The other
// values are still updated, here the kind to "direct".
TEST_F(PreferencesTest, ReconnectWithoutACodeKeepsTheOldCredential) {
    record_recent_connection(kNodeA, "OV1.kept", 8090, std::nullopt);
    const auto old_credential = load_config().recentConnections[0].encryptedPairingCode;
    record_recent_connection(kNodeA, "", 8092, "direct");
    const StoredRecentConnection r = load_config().recentConnections[0];
    // Equality of the sealed texts shows that the credential was carried over untouched: opening
    // and sealing it again would have produced another text.
    EXPECT_EQ(r.encryptedPairingCode, old_credential);
    EXPECT_EQ(r.lastTransportKind, "direct");
    EXPECT_EQ(read_quick_connect_credential(kNodeA)->pairingCode, "OV1.kept");
}

TEST_F(PreferencesTest, RecordingDropsEveryDuplicateOfTheHost) {
    StoredConfig config;
    // The list x, y, x must become x, y. Both old entries for x go, one new entry is put in front,
    // and the name comes from the earlier entry, "first".
    config.recentConnections = {recent("x", "first"), recent("y"), recent("x", "second")};
    store(config);
    record_recent_connection("x", "", 8090, std::nullopt);
    const auto prefs = viewer_preferences();
    ASSERT_EQ(prefs.recentConnections.size(), 2u);
    EXPECT_EQ(prefs.recentConnections[0].hostNodeId, "x");
    EXPECT_EQ(prefs.recentConnections[0].displayName, "first");
    EXPECT_EQ(prefs.recentConnections[1].hostNodeId, "y");
}

TEST_F(PreferencesTest, TheFiftyFirstHostPushesTheOldestOut) {
    // Hosts 0 to 50 are recorded in turn with the newest in front. The full list then runs from 50
    // down to 1, which is 50 entries, and host 0 has dropped off the end.
    for (int i = 0; i < 51; ++i)
        record_recent_connection(node_id(i), "", static_cast<std::uint16_t>(9000 + i), {});
    const auto prefs = viewer_preferences();
    ASSERT_EQ(prefs.recentConnections.size(), kMaxRecentConnections);
    EXPECT_EQ(prefs.recentConnections.front().hostNodeId, node_id(50));
    EXPECT_EQ(prefs.recentConnections.back().hostNodeId, node_id(1));
}

// Trimming comes before counting: 64 characters with a space before and an ideographic space after
// are accepted, although the input has 66. A name that is empty after trimming is refused like one
// that is too long or not valid UTF-8.
TEST_F(PreferencesTest, RenameTrimsAndCountsCharacters) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> stored;  // nullopt: refused
    };
    const Case cases[] = {
        {"spaces around", "  显微镜 A  ", "显微镜 A"},
        {"ideographic spaces", "\u3000名字\u3000", "名字"},
        {"tabs and line breaks", "\t\r\nname\n", "name"},
        {"64 Chinese characters", repeat("显", 64), repeat("显", 64)},
        {"64 after trimming", " " + repeat("显", 64) + "\u3000", repeat("显", 64)},
        {"65 Chinese characters", repeat("显", 65), std::nullopt},
        {"only spaces", "    ", std::nullopt},
        {"only ideographic space", "\u3000\u3000", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "name\xff", std::nullopt},
    };
    record_recent_connection(kNodeA, "", 8090, std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases rename the same record, so its name is whatever the last accepted case left. A
        // refused case must keep exactly that name.
        const std::string before = load_config().recentConnections[0].displayName;
        const FileIdentity written = identity_of(file());
        auto result = rename_recent_connection(kNodeA, c.input);
        if (c.stored) {
            ASSERT_TRUE(result.ok()) << result.error().text();
            EXPECT_EQ(result->recentConnections[0].displayName, *c.stored);
            EXPECT_EQ(load_config().recentConnections[0].displayName, *c.stored);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().text(), "设备名称长度必须为 1~64 个字符");
            EXPECT_EQ(load_config().recentConnections[0].displayName, before);
            // The unchanged name would also fit a save with the same contents. The identity rules
            // that out: a refused rename must not write at all.
            EXPECT_EQ(identity_of(file()), written);
        }
    }
}

TEST_F(PreferencesTest, RenameKeepsThePosition) {
    record_recent_connection(kNodeA, "", 8090, std::nullopt);
    record_recent_connection(kNodeB, "", 8091, std::nullopt);
    // The second host was recorded later, so this one stands at index 1. A rename is not a
    // connection and must not move it to the front.
    auto result = rename_recent_connection(kNodeA, "second");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->recentConnections[1].hostNodeId, kNodeA);
    EXPECT_EQ(result->recentConnections[1].displayName, "second");
}

TEST_F(PreferencesTest, UnknownHostIsRefusedAndNothingIsWritten) {
    record_recent_connection(kNodeA, "", 8090, std::nullopt);
    const FileIdentity before = identity_of(file());
    const std::string text = file_text();

    // The new name is acceptable by itself, so the refusal can come from nothing but the unknown
    // id.
    auto renamed = rename_recent_connection(kNodeB, "name");
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().text(), "未找到该连接记录");

    auto removed = remove_recent_connection(kNodeB);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().text(), "未找到该连接记录");

    // Ids are compared byte for byte.
    EXPECT_FALSE(remove_recent_connection(" " + kNodeA).ok());

    EXPECT_EQ(identity_of(file()), before);
    EXPECT_EQ(file_text(), text);
}

TEST_F(PreferencesTest, RemoveTakesTheCredentialWithIt) {
    record_recent_connection(kNodeA, "OV1.a", 8090, std::nullopt);
    record_recent_connection(kNodeB, "OV1.b", 8091, std::nullopt);
    auto result = remove_recent_connection(kNodeA);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->recentConnections.size(), 1u);
    EXPECT_EQ(result->recentConnections[0].hostNodeId, kNodeB);
    // The reader reports that the record is missing, not that it lacks a credential, so the
    // credential went together with its record.
    EXPECT_EQ(read_quick_connect_credential(kNodeA).error().text(), "未找到该最近连接记录");
}

TEST_F(PreferencesTest, ClearEmptiesTheListButKeepsThePreferences) {
    // The arguments are the port, autoOpenRemote and ipv4Only, in that order. Both flags are set
    // against their defaults, so a clear that reset the preferences would show up below.
    ASSERT_TRUE(save_viewer_preferences({9100, false, true}).ok());
    record_recent_connection(kNodeA, "OV1.a", 8090, std::nullopt);
    auto cleared = clear_recent_connections();
    ASSERT_TRUE(cleared.ok());
    EXPECT_TRUE(cleared->recentConnections.empty());
    EXPECT_EQ(cleared->defaultPort, 9100);
    const StoredConfig config = load_config();
    EXPECT_TRUE(config.ipv4Only);
    EXPECT_FALSE(config.autoOpenRemote);
    EXPECT_TRUE(clear_recent_connections().ok()) << "clearing an empty list is fine";
}

TEST_F(PreferencesTest, DefaultPortRangeIsCheckedBeforeAnythingIsApplied) {
    store(StoredConfig{});
    const FileIdentity before = identity_of(file());

    // Both flags are the opposite of the stored defaults. If the call applied them before
    // rejecting the port, the two checks on the loaded configuration would fail.
    auto refused = save_viewer_preferences({1023, false, true});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "默认端口必须在 1024~65535 之间");
    EXPECT_EQ(identity_of(file()), before);
    EXPECT_FALSE(load_config().ipv4Only);
    EXPECT_TRUE(load_config().autoOpenRemote);

    // The range includes both ends: 1023 was refused, while 1024 here and 65535 below are
    // accepted. An argument left as nullopt keeps the stored value.
    auto accepted = save_viewer_preferences({1024, std::nullopt, true});
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    EXPECT_EQ(accepted->defaultPort, 1024);
    EXPECT_TRUE(accepted->ipv4Only);
    EXPECT_EQ(save_viewer_preferences({65535, {}, {}})->defaultPort, 65535);
}

TEST_F(PreferencesTest, SavingWithoutArgumentsRewritesTheFileUnchanged) {
    // The file lacks autoOpenRemote and the list of recent connections. Saving writes them out
    // with their defaults, true and an empty list, and puts the keys in their fixed order.
    put_file(R"({"port":9000,"ipv4Only":true})");
    auto result = save_viewer_preferences({});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->defaultPort, 9000);
    EXPECT_EQ(file_text(),
              "{\n  \"port\": 9000,\n  \"autoOpenRemote\": true,\n  \"ipv4Only\": true,\n"
              "  \"recentConnections\": []\n}");
    const FileIdentity first = identity_of(file());
    ASSERT_TRUE(save_viewer_preferences({}).ok());
    EXPECT_NE(identity_of(file()), first) << "the file is written again";
}

TEST_F(PreferencesTest, QuickConnectBecomesAvailableAfterAConnectWithACode) {
    StoredConfig config;
    // A record that already exists but has no credential. Connecting with a code must make this
    // host available for quick connect.
    config.recentConnections.push_back(recent(kNodeA, "old"));
    store(config);
    EXPECT_FALSE(viewer_preferences().recentConnections[0].quickConnectAvailable);
    record_recent_connection(kNodeA, "OV1.pasted", 8090, std::nullopt);
    EXPECT_TRUE(viewer_preferences().recentConnections[0].quickConnectAvailable);
}

TEST_F(PreferencesTest, DefaultPortFollowsTheLastBoundPortWithoutRangeCheck) {
    save_default_port(8093);
    EXPECT_EQ(viewer_preferences().defaultPort, 8093);
    // save_viewer_preferences would refuse 80, as its lower bound is 1024. This function stores
    // the port as it is, and reading the preferences does not correct it either.
    save_default_port(80);
    EXPECT_EQ(viewer_preferences().defaultPort, 80);
}

TEST_F(PreferencesTest, PathReportUpdatesTheRecordInPlace) {
    record_recent_connection(kNodeA, "", 8090, std::nullopt);
    record_recent_connection(kNodeB, "", 8091, std::nullopt);
    // The report changes port and kind, but it does not count as a new connection, so the record
    // stays at index 1 behind the host recorded later.
    update_recent_transport(kNodeA, 8099, "direct");
    const StoredConfig config = load_config();
    EXPECT_EQ(config.recentConnections[1].hostNodeId, kNodeA);
    EXPECT_EQ(config.recentConnections[1].lastPort, 8099);
    EXPECT_EQ(config.recentConnections[1].lastTransportKind, "direct");
}

TEST_F(PreferencesTest, PathReportForAnUnknownHostWritesNothing) {
    // Checked in two states: without a file, none may be created; with one that holds another
    // host, it may not be rewritten.
    update_recent_transport(kNodeA, 8090, "relay");
    EXPECT_FALSE(fs::exists(file()));
    record_recent_connection(kNodeB, "", 8090, std::nullopt);
    const FileIdentity before = identity_of(file());
    update_recent_transport(kNodeA, 8090, "relay");
    EXPECT_EQ(identity_of(file()), before);
}

TEST_F(PreferencesTest, PageOperationsReturnSaveErrorsWithTheirCause) {
    orvik::test::TempDir other;
    // The data folder is pointed at a regular file, and a directory cannot be created at or below
    // one. This makes saving fail without depending on permissions.
    write_file(other.path() / "blocker", "");
    orvik::test::AppDataRedirect redirect(other.path() / "blocker");
    auto result = save_viewer_preferences({9000, {}, {}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text().rfind("创建配置目录失败: ", 0), 0u) << result.error().text();
    // Background operations swallow the same failure.
    record_recent_connection(kNodeA, "OV1.x", 8090, std::nullopt);
    // Neither call's outcome is inspected. The test passes if both return, since an exception
    // would fail it.
    save_default_port(9000);
}

// For each host, one thread changes the name and another the port and kind of the same record.
// Every change loads and saves the whole configuration, so two overlapping changes without mutual
// exclusion could write back each other's stale fields.
TEST_F(PreferencesTest, ConcurrentRenamesAndPathReportsLoseNeitherChange) {
    constexpr int kHosts = 3, kRounds = 30;
    // The records must exist before the threads start, because a rename or path report for an
    // unknown host is refused or ignored.
    for (int h = 0; h < kHosts; ++h) record_recent_connection(node_id(h), "", 8000, std::nullopt);

    std::vector<std::thread> threads;
    for (int h = 0; h < kHosts; ++h) {
        threads.emplace_back([h] {
            for (int i = 0; i < kRounds; ++i) {
                (void)rename_recent_connection(node_id(h), "name-" + std::to_string(i));
            }
        });
        threads.emplace_back([h] {
            for (int i = 0; i < kRounds; ++i) {
                update_recent_transport(node_id(h), static_cast<std::uint16_t>(9000 + i),
                                        i % 2 == 0 ? "direct" : "relay");
            }
        });
    }
    for (auto& t : threads) t.join();

    const StoredConfig config = load_config();
    ASSERT_EQ(config.recentConnections.size(), static_cast<std::size_t>(kHosts));
    for (const auto& r : config.recentConnections) {
        SCOPED_TRACE(r.hostNodeId);
        // Each field has a single writer per host, so its last round decides the value however the
        // threads interleave. With 30 rounds, i ends at 29: the name is "name-29", the port 9029,
        // and the odd round gives "relay".
        EXPECT_EQ(r.displayName, "name-" + std::to_string(kRounds - 1));
        EXPECT_EQ(r.lastPort, 9000 + kRounds - 1);
        EXPECT_EQ(r.lastTransportKind, "relay");
    }
}

}  // namespace
}  // namespace orvik::persistence::test
