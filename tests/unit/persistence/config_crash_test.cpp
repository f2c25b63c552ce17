#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "persistence/config_file.hpp"

namespace orvik::persistence::test {
namespace {

// Large enough that one save takes a while, so kills land inside the write, fsync and rename.
StoredConfig big_config(char fill) {
    StoredConfig config;
    config.port = fill == 'a' ? 9000 : 9001;
    for (int i = 0; i < 1500; ++i) {
        auto r =
            recent(std::string(64, fill) + std::to_string(i), std::string(300, fill), 1700000000 + i, 8088);
        r.encryptedPairingCode = std::string(200, fill);
        config.recentConnections.push_back(std::move(r));
    }
    return config;
}

TEST_F(ConfigTest, SaveKilledHalfwayNeverLeavesAPartialFile) {
    const StoredConfig a = big_config('a');
    const StoredConfig b = big_config('b');

    const auto start = std::chrono::steady_clock::now();
    store(a);
    const auto one_save =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const auto window = std::max<std::int64_t>(one_save.count() * 3, 1000);

    std::mt19937_64 rng(std::random_device{}());
    int rounds_with_b = 0;
    for (int round = 0; round < 80; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves back and forth until killed; never returns into the test framework.
            for (;;) {
                (void)save_config(b);
                (void)save_config(a);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<std::uint64_t>(window)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        auto parsed = parse_config(file_text());
        ASSERT_TRUE(parsed.ok()) << "round " << round << ": " << parsed.error().text();
        ASSERT_TRUE(*parsed == a || *parsed == b) << "round " << round;
        if (*parsed == b) ++rounds_with_b;
    }
    // Leftover temporary files of killed saves do not disturb later saves or reads.
    store(b);
    EXPECT_EQ(load_config(), b);
    RecordProperty("rounds_ending_on_b", rounds_with_b);
}

}  // namespace
}  // namespace orvik::persistence::test
