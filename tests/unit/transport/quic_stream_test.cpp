#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "transport/constants.hpp"
#include "transport/quic_stream.hpp"

namespace orvik::transport::detail {
namespace {

using Fin = QuicStream::Fin;

const char* fin_name(Fin f) {
    switch (f) {
        case Fin::None:
            return "None";
        case Fin::Requested:
            return "Requested";
        case Fin::SentWithData:
            return "SentWithData";
        case Fin::SentAlone:
            return "SentAlone";
        case Fin::AckedAhead:
            return "AckedAhead";
        case Fin::Delivered:
            return "Delivered";
    }
    return "?";
}

// One event QUIC reports for the send side, and the FIN state expected after it.
struct Step {
    enum Kind { Sent, Acked, ClosedCleanly, ClosedWithCode } kind;
    std::uint64_t a = 0, b = 0;  // Sent: length, FIN when b != 0; Acked: offset, length; code
    Fin after;
};

struct FinCase {
    const char* name;
    std::vector<Step> steps;
};

// A stream with `len` bytes written and its finish asked for.
void write_and_finish(QuicStream& s, std::size_t len) {
    std::vector<std::uint8_t> data(len);
    std::iota(data.begin(), data.end(), std::uint8_t{1});
    s.append(data.data(), data.size());
    s.request_fin();
}

// How the FIN travels and is acknowledged, as ngtcp2 reports it: an acknowledgement names the
// offset acknowledged in order so far and what it adds; length 0 means a frame carrying FIN was
// acknowledged and added nothing in order.
TEST(QuicStream, FinIsDeliveredOnlyOnceThePeerHasEveryByte) {
    const std::vector<FinCase> cases = {
        {"FIN with the last bytes, acknowledged with them",
         {{Step::Sent, 100, 1, Fin::SentWithData},
          {Step::Acked, 0, 60, Fin::SentWithData},
          {Step::Acked, 60, 40, Fin::Delivered}}},
        {"FIN alone, acknowledged after the data",
         {{Step::Sent, 100, 0, Fin::Requested},
          {Step::Sent, 0, 1, Fin::SentAlone},
          {Step::Acked, 0, 100, Fin::SentAlone},
          {Step::Acked, 100, 0, Fin::Delivered}}},
        // The FIN frame overtakes lost data: not delivered until the retransmitted data is in.
        {"FIN alone, acknowledged before the data ahead of it",
         {{Step::Sent, 100, 0, Fin::Requested},
          {Step::Sent, 0, 1, Fin::SentAlone},
          {Step::Acked, 0, 0, Fin::AckedAhead},
          {Step::Acked, 0, 60, Fin::AckedAhead},
          {Step::Acked, 60, 40, Fin::Delivered}}},
        {"FIN alone, acknowledged between pieces of the data",
         {{Step::Sent, 100, 0, Fin::Requested},
          {Step::Sent, 0, 1, Fin::SentAlone},
          {Step::Acked, 0, 30, Fin::SentAlone},
          {Step::Acked, 30, 0, Fin::AckedAhead},
          {Step::Acked, 30, 70, Fin::Delivered}}},
        // The lost FIN went out again in a frame with data: its acknowledgement reports only the
        // data, and the clean close is the sign that the FIN arrived.
        {"FIN alone, retransmitted together with data",
         {{Step::Sent, 100, 0, Fin::Requested},
          {Step::Sent, 0, 1, Fin::SentAlone},
          {Step::Acked, 0, 100, Fin::SentAlone},
          {Step::ClosedCleanly, 0, 0, Fin::Delivered}}},
        {"FIN sent, then the peer resets",
         {{Step::Sent, 100, 0, Fin::Requested},
          {Step::Sent, 0, 1, Fin::SentAlone},
          {Step::Acked, 0, 100, Fin::SentAlone},
          {Step::ClosedWithCode, 7, 0, Fin::SentAlone}}},
        {"a duplicate acknowledgement changes nothing",
         {{Step::Sent, 100, 1, Fin::SentWithData},
          {Step::Acked, 0, 50, Fin::SentWithData},
          {Step::Acked, 0, 50, Fin::SentWithData},
          {Step::Acked, 20, 80, Fin::Delivered}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuicStream s(0, true, 1 << 20);
        write_and_finish(s, 100);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            switch (st.kind) {
                case Step::Sent:
                    s.on_sent(st.a, st.b != 0);
                    break;
                case Step::Acked:
                    s.on_acked(st.a, st.b);
                    break;
                case Step::ClosedCleanly:
                    s.on_closed(std::nullopt);
                    break;
                case Step::ClosedWithCode:
                    s.on_closed(st.a);
                    break;
            }
            EXPECT_STREQ(fin_name(s.fin()), fin_name(st.after));
            EXPECT_EQ(s.delivered(), st.after == Fin::Delivered);
            if (s.delivered()) {
                EXPECT_EQ(s.acked(), s.end()) << "delivered with bytes unacknowledged";
            }
        }
    }
}

TEST(QuicStream, CloseEndsBothSidesWithTheCodeInTheError) {
    QuicStream reset(0, true, 1 << 20);
    write_and_finish(reset, 10);
    reset.on_sent(10, true);
    reset.on_closed(42);
    EXPECT_TRUE(reset.send_done());
    ASSERT_TRUE(reset.send_error());
    EXPECT_EQ(reset.send_error()->text(), "the stream was closed by the peer (code 42)");
    ASSERT_TRUE(reset.recv_error());
    EXPECT_EQ(reset.recv_error()->text(), "the stream was closed by the peer (code 42)");
    EXPECT_TRUE(reset.closed());

    // A delivered stream whose peer had also finished closes without an error on either side.
    QuicStream clean(4, true, 1 << 20);
    write_and_finish(clean, 10);
    clean.on_sent(10, true);
    clean.on_acked(0, 10);
    clean.on_fin_received();
    clean.on_closed(std::nullopt);
    EXPECT_TRUE(clean.delivered());
    EXPECT_TRUE(clean.send_done());
    EXPECT_FALSE(clean.send_error());
    EXPECT_FALSE(clean.recv_error());

    // The first error stays: a reset seen earlier is what the writer hears.
    QuicStream shut(8, true, 1 << 20);
    shut.shut_send(Error("the stream was reset"));
    shut.on_closed(3);
    EXPECT_EQ(shut.send_error()->text(), "the stream was reset");
}

// Writes may run ahead of the peer's limit by the slack, and never beyond the buffer ceiling.
TEST(QuicStream, SendLimitKeepsSlackAndCeiling) {
    struct Case {
        const char* name;
        std::uint64_t peer_limit, acked, expected;
    };
    const Case cases[] = {
        {"limit below the slack", 1000, 0, kStreamSendSlack},
        {"limit already used up", 5000, 5000, 5000 + kStreamSendSlack},
        {"limit between slack and ceiling", 300'000, 0, 300'000},
        {"limit above the ceiling", 4 * kStreamSendBufferMax, 100, 100 + kStreamSendBufferMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuicStream s(0, true, c.peer_limit);
        std::vector<std::uint8_t> bytes(c.acked);
        s.append(bytes.data(), bytes.size());
        s.on_sent(bytes.size(), false);
        s.on_acked(0, c.acked);
        EXPECT_EQ(s.send_limit(), c.expected);
        EXPECT_EQ(s.room(), c.expected - c.acked);
    }
}

TEST(QuicStream, UnsentBytesAreOfferedOnceAndFreedWhenAcknowledged) {
    QuicStream s(0, true, 1 << 20);
    std::vector<std::uint8_t> data(3000);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    s.append(data.data(), data.size());
    EXPECT_TRUE(s.wants_send());

    struct Vec {
        const std::uint8_t* base;
        std::size_t len;
    };
    std::array<Vec, 4> vecs{};
    s.on_sent(1000, false);
    ASSERT_EQ(s.unsent(vecs.data(), vecs.size()), 1u);
    EXPECT_EQ(vecs[0].len, 2000u);
    EXPECT_EQ(vecs[0].base[0], data[1000]);

    // Acknowledgements out of order leave the in-order mark where it was.
    s.on_acked(0, 400);
    s.on_acked(400, 600);
    EXPECT_EQ(s.acked(), 1000u);
    ASSERT_EQ(s.unsent(vecs.data(), vecs.size()), 1u);
    EXPECT_EQ(vecs[0].base[0], data[1000]);

    s.on_sent(2000, false);
    EXPECT_FALSE(s.wants_send());
    s.request_fin();
    EXPECT_TRUE(s.wants_send()) << "a FIN alone still has to go out";
    EXPECT_TRUE(s.fin_due_with(0));
    EXPECT_FALSE(s.fin_due_with(1));
}

TEST(QuicStream, FlowBlockedStreamWaitsForCredit) {
    QuicStream s(0, true, 100);
    std::vector<std::uint8_t> data(200);
    s.append(data.data(), data.size());
    s.on_sent(100, false);
    s.on_flow_blocked();
    EXPECT_FALSE(s.wants_send());
    s.on_peer_limit(50);  // an older, smaller limit never lowers it
    EXPECT_EQ(s.peer_limit(), 100u);
    EXPECT_TRUE(s.wants_send());
    s.shut_send(Error("the stream was reset"));
    EXPECT_FALSE(s.wants_send());
}

TEST(QuicStream, ReceivedBytesAreConsumedByReadsAndDiscards) {
    QuicStream s(1, false, 0);
    const std::uint8_t in[] = {1, 2, 3, 4, 5, 6, 7};
    s.on_received(in, sizeof in);
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(s.read(out), 4u);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(s.buffered(), 3u);
    s.on_consumed(10);  // bytes that went straight into a reader's buffer
    EXPECT_EQ(s.discard_received(), 3u);
    EXPECT_EQ(s.buffered(), 0u);
    EXPECT_EQ(s.consumed(), 17u);

    EXPECT_FALSE(s.discards_received());
    s.fail_recv(Error("the stream was stopped"));
    s.fail_recv(Error("the stream was reset by the peer (code 1)"));
    EXPECT_TRUE(s.discards_received());
    EXPECT_EQ(s.recv_error()->text(), "the stream was stopped");
}

TEST(QuicStream, KeptUntilBothHalvesAreReleasedAndQuicIsDone) {
    QuicStream s(0, true, 0);
    s.release_half(true);
    s.on_closed(std::nullopt);
    EXPECT_FALSE(s.finished_with());
    s.release_half(false);
    EXPECT_TRUE(s.finished_with());

    QuicStream freed(4, true, 1 << 20);
    std::vector<std::uint8_t> data(100);
    freed.append(data.data(), data.size());
    freed.release_half(true);
    freed.release_half(false);
    EXPECT_FALSE(freed.finished_with());
    freed.on_freed();
    EXPECT_TRUE(freed.finished_with());
    EXPECT_FALSE(freed.wants_send());
}

}  // namespace
}  // namespace orvik::transport::detail
