/*
 * Checks the small text language that describes one direction of a link, such as
 * "rate=20mbit,rtt=80ms". Parsing starts from default figures or from a given base and changes
 * only the keys it finds. The tests also cover the queue size derived from rate and delay, and
 * writing figures back as text.
 */
#include "linkemu/figures.hpp"

#include <gtest/gtest.h>

namespace orvik::linkemu {
namespace {

using namespace std::chrono_literals;

TEST(LinkFigures, ReadsEveryKeyWithItsUnits) {
    struct Case {
        const char* text;
        Figures want;
    };
    // Builds the expected result from the defaults plus one change. As every field is compared
    // below, a key that also altered some other field would be noticed.
    const auto with = [](auto change) {
        Figures f;
        change(f);
        return f;
    };
    // Units differ in base: 64kib is 64 * 1024 = 65,536 bytes, while 1mb is 1,000,000. A rate
    // without a unit is in bits per second. rtt is stored halved, so 80ms becomes a delay of 40ms,
    // and a percentage is stored as a fraction, 1.5% as 0.015.
    const Case cases[] = {
        {"", Figures{}},
        {"rate=20mbit", with([](Figures& f) { f.rate_bps = 20'000'000; })},
        {"rate=1.5gbit", with([](Figures& f) { f.rate_bps = 1'500'000'000; })},
        {"rate=64kbit", with([](Figures& f) { f.rate_bps = 64'000; })},
        {"rate=9600", with([](Figures& f) { f.rate_bps = 9'600; })},
        {"queue=64kib", with([](Figures& f) { f.queue_bytes = 65'536; })},
        {"queue=1mb", with([](Figures& f) { f.queue_bytes = 1'000'000; })},
        {"queue=3000b", with([](Figures& f) { f.queue_bytes = 3'000; })},
        {"rtt=80ms", with([](Figures& f) { f.delay = 40ms; })},
        {"delay=250us", with([](Figures& f) { f.delay = 250us; })},
        {"delay=1.5s", with([](Figures& f) { f.delay = 1500ms; })},
        {"jitter=5ms,reorder_gap=2ms", with([](Figures& f) { f.jitter = 5ms, f.reorder_gap = 2ms; })},
        {"loss=1.5%", with([](Figures& f) { f.loss = 0.015; })},
        {"loss=0.25,burst=4", with([](Figures& f) { f.loss = 0.25, f.burst = 4; })},
        {"reorder=1%", with([](Figures& f) { f.reorder = 0.01; })},
        // The last of a repeated key wins, so a direction can override what both were given.
        {"rtt=80ms,delay=10ms", with([](Figures& f) { f.delay = 10ms; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_figures(c.text);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->rate_bps, c.want.rate_bps);
        EXPECT_EQ(got->queue_bytes, c.want.queue_bytes);
        EXPECT_EQ(got->delay, c.want.delay);
        EXPECT_EQ(got->jitter, c.want.jitter);
        // Allows for the last-digit rounding that turning decimal text into a fraction can bring.
        EXPECT_DOUBLE_EQ(got->loss, c.want.loss);
        EXPECT_DOUBLE_EQ(got->burst, c.want.burst);
        EXPECT_DOUBLE_EQ(got->reorder, c.want.reorder);
        EXPECT_EQ(got->reorder_gap, c.want.reorder_gap);
    }
}

TEST(LinkFigures, RefusesWhatItCannotRead) {
    // A time needs its unit, unlike a rate, so "delay=10" is refused. Empty entries from a
    // trailing or doubled comma are errors too. For the last case, lost runs of 2 at 90% loss
    // would need gaps of 2 * 10 / 90 = 0.22 packets between them, less than one whole packet.
    for (const char* text : {"rate", "rate=", "rate=fast", "rate=-5mbit", "rate=20mbps", "speed=1mbit",
                             "loss=2", "loss=150%", "loss=-1%", "burst=0.5", "delay=10", "delay=10min",
                             "jitter=ms", "queue=12parsecs", "rtt=80ms,", "rtt=80ms,,loss=1%",
                             // 90 % lost can not come in runs of two packets on average.
                             "loss=90%,burst=2"}) {
        EXPECT_FALSE(parse_figures(text)) << text;
    }
}

TEST(LinkFigures, AppliesOnTopOfABase) {
    const auto base = parse_figures("rate=20mbit,rtt=60ms,loss=1%");
    ASSERT_TRUE(base);
    // Names loss alone, so rate and delay must come from the base, and an explicit 0 has to
    // replace its 1%.
    const auto one_way = parse_figures("loss=0", *base);
    ASSERT_TRUE(one_way);
    EXPECT_EQ(one_way->rate_bps, 20'000'000u);
    EXPECT_EQ(one_way->delay, 30ms);
    EXPECT_EQ(one_way->loss, 0);
}

TEST(LinkFigures, DefaultQueueIsOneBandwidthDelayProductAndNeverTiny) {
    Figures f;
    f.rate_bps = 100'000'000;
    f.delay = 75ms;  // 150 ms round trip: 1.875 MB in flight
    // 100,000,000 bits per second * 0.15 s / 8 = 1,875,000 bytes.
    EXPECT_EQ(default_queue_bytes(f), 1'875'000u);
    f.delay = 0ms;
    // Without delay the product is 0, which would leave no room for a single packet; the floor of
    // 64 KiB applies instead.
    EXPECT_EQ(default_queue_bytes(f), 65'536u);
}

TEST(LinkFigures, TextReadsBackAsTheSameFigures) {
    const auto f =
        parse_figures("rate=50mbit,queue=200kb,rtt=30ms,jitter=2ms,loss=0.5%,burst=3,reorder=0.25%");
    ASSERT_TRUE(f);
    const auto again = parse_figures(figures_text(*f));
    ASSERT_TRUE(again) << figures_text(*f);
    // Exact equality, so the text must keep enough digits for the fractions and must write every
    // field that was set. Spelling may differ, for instance a delay of 15ms in place of rtt=30ms.
    EXPECT_EQ(*again, *f) << figures_text(*f);
}

}  // namespace
}  // namespace orvik::linkemu
