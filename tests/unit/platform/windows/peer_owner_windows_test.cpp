// The loopback peer's owner from the TCP table and the process token.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/peer_owner.hpp"
#include "support/eventually.hpp"

namespace orvik::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TcpEnd end_of(const tcp::endpoint& endpoint) {
    TcpEnd end;
    end.port = endpoint.port();
    if (endpoint.address().is_v6()) {
        end.v6 = true;
        end.address = endpoint.address().to_v6().to_bytes();
    } else {
        const auto bytes = endpoint.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), end.address.begin());
    }
    return end;
}

// A loopback connection of this process: the accepted end and the connecting one. A byte crosses
// each way first, as a browser's request and our answer would: Wine's table names a socket's
// process only once that process has used it (before, only wineserver holds it: process 0).
struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor;
    tcp::socket client{io};
    tcp::socket accepted{io};

    explicit Loopback(const asio::ip::address& address) : acceptor(io, tcp::endpoint(address, 0)) {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(accepted);
        std::array<char, 1> byte{'x'};
        asio::write(client, asio::buffer(byte));
        asio::read(accepted, asio::buffer(byte));
        asio::write(accepted, asio::buffer(byte));
        asio::read(client, asio::buffer(byte));
    }
};

constexpr const char* kNoOwner = "the peer's socket belongs to no process";

TEST(PeerOwner, OurOwnLoopbackConnectionIsOurs) {
    Loopback link(asio::ip::address_v4::loopback());
    auto same =
        peer_is_same_user(end_of(link.accepted.local_endpoint()), end_of(link.accepted.remote_endpoint()));
    ASSERT_TRUE(same.ok()) << same.error().text();
    EXPECT_TRUE(*same);
}

TEST(PeerOwner, OurOwnIpv6LoopbackConnectionIsOurs) {
    std::unique_ptr<Loopback> link;
    try {
        link = std::make_unique<Loopback>(asio::ip::address_v6::loopback());
    } catch (const boost::system::system_error& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    auto same =
        peer_is_same_user(end_of(link->accepted.local_endpoint()), end_of(link->accepted.remote_endpoint()));
    if (!same.ok() && same.error().text() == kNoOwner)
        GTEST_SKIP() << "the IPv6 table names no owner even for our own socket (Wine 8; the proxy is IPv4)";
    ASSERT_TRUE(same.ok()) << same.error().text();
    EXPECT_TRUE(*same);
}

// Once the peer closed, no process holds its end: its row names process 0 (TIME_WAIT) or is gone.
TEST(PeerOwner, APeerThatClosedHasNoOwner) {
    Loopback link(asio::ip::address_v4::loopback());
    const TcpEnd local = end_of(link.accepted.local_endpoint());
    const TcpEnd peer = end_of(link.accepted.remote_endpoint());
    link.client.close();
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    link.accepted.read_some(asio::buffer(byte), ec);  // the peer's FIN
    ASSERT_EQ(ec, asio::error::eof);
    link.accepted.close();
    std::string last;
    EXPECT_TRUE(test::eventually(
        [&] {
            auto same = peer_is_same_user(local, peer);
            last = same.ok() ? (*same ? "same user" : "other user") : same.error().text();
            return last == kNoOwner || last == "no TCP table row for the connection";
        },
        std::chrono::seconds(10)))
        << last;
}

TEST(PeerOwner, AConnectionNobodyHoldsIsAnError) {
    Loopback link(asio::ip::address_v4::loopback());
    TcpEnd local = end_of(link.accepted.local_endpoint());
    TcpEnd peer = end_of(link.accepted.remote_endpoint());
    peer.port = static_cast<std::uint16_t>(peer.port == 65535 ? 1 : peer.port + 1);  // not this connection
    EXPECT_FALSE(peer_is_same_user(local, peer).ok());
}

}  // namespace
}  // namespace orvik::platform
