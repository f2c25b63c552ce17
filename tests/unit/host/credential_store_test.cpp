/*
 * Exercises a file-backed credential store in temporary folders, with the time passed in as a
 * number so that expiry needs no waiting. Credentials are issued, then checked, revoked and
 * listed, and the state file itself is read or replaced to see what reaches the disk. Each test
 * makes its own folder and declares it before the stores that use it, so it outlives them. Several
 * store objects on one folder play the part of separate processes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host/credential_store.hpp"
#include "support/file_facts.hpp"
#include "support/temp_dir.hpp"

namespace orvik::host {
namespace {

using test::TempDir;

// A fixed time in seconds. Lifetimes are added straight onto it, so no result depends on when the
// tests run.
constexpr std::uint64_t kNow = 1'700'000'000;

// Keeps two outcomes apart: a check that could not be carried out is an error and fails the test
// here, while a refused credential is an ordinary verdict. Malformed is only a filler after an
// error, so that the caller can go on to its next case.
CredentialVerdict verdict_of(const CredentialStore& store, std::string_view credential, std::uint64_t now) {
    auto check = store.check(credential, now);
    EXPECT_TRUE(check.ok()) << check.error().text();
    return check ? check->verdict : CredentialVerdict::Malformed;
}

TEST(CredentialStore, IssuedCredentialIsStoredOnlyAsHash) {
    TempDir dir;
    CredentialStore store(dir.path() / "state");
    auto issued = store.issue(std::chrono::seconds(3600), kNow);
    ASSERT_TRUE(issued.ok()) << issued.error().text();

    const std::string& cred = issued->credential;
    // 16 characters of id, a dot and 43 of secret make 60, which is why the secret is taken from
    // offset 17 below.
    ASSERT_EQ(cred.size(), 16u + 1 + 43);
    EXPECT_EQ(cred.substr(0, 16), issued->record.id);
    EXPECT_EQ(cred[16], '.');
    EXPECT_EQ(issued->record.created, kNow);
    EXPECT_EQ(issued->record.expires, kNow + 3600);
    EXPECT_FALSE(issued->record.revoked);

    // Reads the raw file, since what list() returns would not show whether the secret had also
    // been written.
    const std::string text = test::read_file(store.file());
    EXPECT_EQ(text.find(cred.substr(17)), std::string::npos) << "secret written in clear";
    EXPECT_NE(text.find(issued->record.hash), std::string::npos);

    // Windows keeps the state folder's access in its access list, not in mode bits.
    if (const auto mode = test::unix_mode(store.file())) {
        // The mask leaves only the permission bits: read and write for the owner, nothing for
        // group or others.
        EXPECT_EQ(*mode & 0777, 0600u);
    }
    if (const auto mode = test::unix_mode(dir.path() / "state")) {
        // A folder also needs the execute bit to be entered, hence 0700 and not 0600.
        EXPECT_EQ(*mode & 0777, 0700u);
    }

    // Nothing but the store and its lock is left beside it.
    std::set<std::string> names;
    // A temporary file left behind by a write would appear here as a third name. Collecting into a
    // set makes the listing order irrelevant.
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "state")) {
        names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"credentials.json", "credentials.lock"}));

    auto listed = store.list();
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, issued->record.id);
    EXPECT_EQ((*listed)[0].hash, issued->record.hash);
}

TEST(CredentialStore, ChecksEveryWayACredentialCanFail) {
    TempDir dir;
    CredentialStore store(dir.path());
    auto good = store.issue(std::chrono::seconds(100), kNow);
    auto revoked = store.issue(std::chrono::seconds(100), kNow);
    ASSERT_TRUE(good.ok() && revoked.ok());
    // Revoked at kNow + 1 but checked at kNow below, and still expected to be Revoked: the mark
    // counts whatever time the check is made for.
    ASSERT_TRUE(store.revoke(revoked->record.id, kNow + 1).ok());

    std::string wrong_secret = good->credential;
    // Picks a last character that is sure to differ, so the length and the id stay valid and only
    // the secret is wrong.
    wrong_secret.back() = wrong_secret.back() == 'A' ? 'B' : 'A';
    std::string upper_id = good->credential;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string credential;
        std::uint64_t now;
        CredentialVerdict verdict;
    };
    // Expiry is exclusive: with a lifetime of 100, kNow + 99 is granted and kNow + 100 is expired.
    // Unknown needs a well-formed id, so the 15-character id and the upper-case one are Malformed
    // instead. The explicit length 19 keeps the zero byte inside the string (16 + 1 + 2); without
    // it the text would end after the id.
    const Case cases[] = {
        {good->credential, kNow, CredentialVerdict::Granted},
        {good->credential, kNow + 99, CredentialVerdict::Granted},
        {good->credential, kNow + 100, CredentialVerdict::Expired},
        {revoked->credential, kNow, CredentialVerdict::Revoked},
        {wrong_secret, kNow, CredentialVerdict::WrongSecret},
        {good->credential + "x", kNow, CredentialVerdict::WrongSecret},
        {"0123456789abcdef.c2VjcmV0", kNow, CredentialVerdict::Unknown},
        {"", kNow, CredentialVerdict::Malformed},
        {"no-dot-at-all", kNow, CredentialVerdict::Malformed},
        {good->record.id + ".", kNow, CredentialVerdict::Malformed},
        {upper_id, kNow, CredentialVerdict::Malformed},
        {"0123456789abcde.secret", kNow, CredentialVerdict::Malformed},
        {std::string("0123456789abcdef\0.x", 19), kNow, CredentialVerdict::Malformed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict_of(store, c.credential, c.now), c.verdict)
            << "credential \"" << c.credential << "\" at " << c.now;
    }
    // A wrong secret does not reveal that the id was revoked.
    std::string revoked_wrong = revoked->credential;
    revoked_wrong.back() = revoked_wrong.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(verdict_of(store, revoked_wrong, kNow), CredentialVerdict::WrongSecret);
}

TEST(CredentialStore, RevocationBySeparateInstanceAppliesToNextCheck) {
    TempDir dir;
    CredentialStore host_view(dir.path());
    // Both objects exist before anything is issued, so a store that read the file only once, when
    // built, would miss the credential and its revocation.
    CredentialStore cli_view(dir.path());
    auto issued = cli_view.issue(std::chrono::seconds(100), kNow);
    ASSERT_TRUE(issued.ok());
    EXPECT_EQ(verdict_of(host_view, issued->credential, kNow), CredentialVerdict::Granted);

    ASSERT_TRUE(cli_view.revoke(issued->record.id, kNow + 5).ok());
    EXPECT_EQ(verdict_of(host_view, issued->credential, kNow + 6), CredentialVerdict::Revoked);

    // Revoking again keeps the first time.
    ASSERT_TRUE(cli_view.revoke(issued->record.id, kNow + 50).ok());
    auto listed = host_view.list();
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ((*listed)[0].revoked, std::optional<std::uint64_t>(kNow + 5));
}

TEST(CredentialStore, RefusesBadRequests) {
    TempDir dir;
    CredentialStore store(dir.path());
    // The id is well formed but the store is empty, so the refusal comes from the lookup and not
    // from the syntax.
    auto unknown = store.revoke("0123456789abcdef", kNow);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().text(), "cannot revoke the credential: no credential with id 0123456789abcdef");
    EXPECT_FALSE(store.issue(std::chrono::seconds(0), kNow).ok());
    // Expiry is the sum of time and lifetime. Here it would wrap around: 2^64 - 6 plus 10 gives 4,
    // a credential long expired at birth.
    EXPECT_FALSE(store.issue(std::chrono::seconds(10), std::numeric_limits<std::uint64_t>::max() - 5).ok());
}

TEST(CredentialStore, MissingFileIsEmptyDamagedFileIsAnErrorAndKept) {
    TempDir dir;
    CredentialStore store(dir.path());
    auto empty = store.list();
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    // With no file yet the check still succeeds and says Unknown; verdict_of would fail the test
    // on an error.
    EXPECT_EQ(verdict_of(store, "0123456789abcdef.secret", kNow), CredentialVerdict::Unknown);

    // Each text breaks one rule: cut-off JSON, wrong outer type, other version, no list, a
    // two-character hash, a negative time, a missing "revoked". The last two carry a 64-character
    // hash so that the hash is not what gets them refused.
    const std::string damaged[] = {
        "{",
        "[]",
        R"({"version":2,"credentials":[]})",
        R"({"version":1})",
        R"({"version":1,"credentials":[{"id":"0123456789abcdef","hash":"00","created":1,"expires":2,"revoked":null}]})",
        R"({"version":1,"credentials":[{"id":"0123456789abcdef","hash":")" + std::string(64, 'a') +
            R"(","created":1,"expires":-2,"revoked":null}]})",
        R"({"version":1,"credentials":[{"id":"0123456789abcdef","hash":")" + std::string(64, 'a') +
            R"(","created":1,"expires":2}]})",
    };
    for (const auto& text : damaged) {
        test::write_file(store.file(), text);
        auto check = store.check("0123456789abcdef.secret", kNow);
        EXPECT_FALSE(check.ok()) << text;
        EXPECT_FALSE(store.list().ok()) << text;
        // Issuing has to read the old records first. Treating an unreadable file as empty would
        // replace it and lose them all.
        EXPECT_FALSE(store.issue(std::chrono::seconds(10), kNow).ok()) << text;
        EXPECT_EQ(test::read_file(store.file()), text) << "a damaged store must not be overwritten";
    }
}

TEST(CredentialStore, ConcurrentIssuersLoseNoRecord) {
    TempDir dir;
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Capturing dir by reference is sound because all threads are joined before it goes out of
        // scope.
        threads.emplace_back([&dir] {
            CredentialStore store(dir.path());  // own instance: own lock file handle, like another process
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(store.issue(std::chrono::seconds(10), kNow).ok());
        });
    }
    for (auto& t : threads) t.join();
    auto listed = CredentialStore(dir.path()).list();
    ASSERT_TRUE(listed.ok());
    // 4 threads times 10 gives 40. Two issuers that read the same list and both wrote it back
    // would leave fewer.
    EXPECT_EQ(listed->size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace orvik::host
