/*
 * Checks how the link emulator's command line is read in its two modes, one joining two network
 * namespaces and one forwarding UDP. The first test follows the values into the resulting
 * settings; the second goes through command lines that must be refused as a whole.
 */
#include "linkemu/args.hpp"

#include <gtest/gtest.h>

namespace orvik::linkemu {
namespace {

using namespace std::chrono_literals;

TEST(LinkemuArgs, ReadsEitherFormAndLayersTheFigures) {
    // --link sets the figures of both directions and --b-to-a is then applied on top of one of
    // them. So the loss of 1% shows up only from b to a, while the rate holds both ways.
    const auto tun = parse_args({"tun", "--ns-a", "left", "--ns-b", "/run/netns/right", "--addr-a",
                                 "10.9.0.1", "--addr-b", "10.9.0.2", "--dev", "wan0", "--mtu", "1400",
                                 "--link", "rate=20mbit,rtt=40ms", "--b-to-a", "loss=1%", "--seed", "9"});
    ASSERT_TRUE(tun) << tun.error().text();
    EXPECT_EQ(tun->mode, Mode::tun);
    EXPECT_EQ(tun->a.netns, "left");
    EXPECT_EQ(tun->b.netns, "/run/netns/right");
    // Each end's peer is the other's address.
    EXPECT_EQ(tun->a.address, "10.9.0.1");
    EXPECT_EQ(tun->a.peer, "10.9.0.2");
    EXPECT_EQ(tun->b.address, "10.9.0.2");
    EXPECT_EQ(tun->b.peer, "10.9.0.1");
    EXPECT_EQ(tun->a.device, "wan0");
    EXPECT_EQ(tun->b.mtu, 1400);
    EXPECT_EQ(tun->seed, 9u);
    EXPECT_EQ(tun->a_to_b.rate_bps, 20'000'000u);
    EXPECT_EQ(tun->a_to_b.loss, 0);
    EXPECT_EQ(tun->b_to_a.rate_bps, 20'000'000u);
    // A round trip of 40 ms is split evenly, 20 ms for each direction.
    EXPECT_EQ(tun->b_to_a.delay, 20ms);
    EXPECT_DOUBLE_EQ(tun->b_to_a.loss, 0.01);

    const auto udp =
        parse_args({"udp", "--listen", "127.0.0.1:0", "--forward", "127.0.0.1:9", "--loss-for-ms", "1500",
                    "--blackhole-after-ms", "0", "--blackhole-for-ms", "300"});
    ASSERT_TRUE(udp) << udp.error().text();
    EXPECT_EQ(udp->mode, Mode::udp);
    EXPECT_EQ(udp->schedule.loss_for, 1500ms);
    // Zero is a valid start for the blackhole and must be accepted.
    EXPECT_EQ(udp->schedule.blackhole_after, 0ms);
    EXPECT_EQ(udp->schedule.blackhole_for, 300ms);
}

TEST(LinkemuArgs, RefusesIncompleteOrMixedCommandLines) {
    // The cases cover a missing mode, a missing second end, options that belong to the other mode,
    // an option without its value, and values out of range. The last one gives --loss as an option
    // of its own, though loss is only a key inside the figures.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--ns-a", "x"},
        {"tun", "--ns-a", "x"},
        {"udp", "--listen", "127.0.0.1:0"},
        {"tun", "--ns-a", "x", "--ns-b", "y", "--listen", "127.0.0.1:0"},
        {"udp", "--listen", "127.0.0.1:0", "--forward", "127.0.0.1:9", "--ns-a", "x"},
        {"tun", "--ns-a", "x", "--ns-b", "y", "--link"},
        {"tun", "--ns-a", "x", "--ns-b", "y", "--link", "rate=fast"},
        {"tun", "--ns-a", "x", "--ns-b", "y", "--a-to-b", "loss=2"},
        {"tun", "--ns-a", "x", "--ns-b", "y", "--mtu", "100"},
        {"tun", "--ns-a", "x", "--ns-b", "y", "--seed", "-1"},
        {"tun", "--ns-a", "x", "--ns-b", "y", "--loss", "0.1"},
    };
    for (const auto& args : cases) {
        // Joins the words again so that a failure shows the whole command line.
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_FALSE(parse_args(args)) << line;
    }
}

}  // namespace
}  // namespace orvik::linkemu
