// The loopback peer's owner from the TCP table and the process token.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/peer_owner.hpp"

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

// A loopback connection of this process: the accepted end and the connecting one.
struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor;
    tcp::socket client{io};
    tcp::socket accepted{io};

    explicit Loopback(const asio::ip::address& address) : acceptor(io, tcp::endpoint(address, 0)) {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(accepted);
    }
};

// Whether the system's TCP table names the process of our own listening socket at `port`. Wine 8
// reports process 0 for every row, so the gate cannot learn an owner there and refuses.
bool table_names_owners(std::uint16_t port) {
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> buffer(size + 4096);
    size = static_cast<DWORD>(buffer.size());
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
        NO_ERROR)
        return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port)
            return table->table[i].dwOwningPid == GetCurrentProcessId();
    }
    return false;
}

TEST(PeerOwner, OurOwnLoopbackConnectionIsOurs) {
    {
        Loopback probe(asio::ip::address_v4::loopback());
        if (!table_names_owners(probe.acceptor.local_endpoint().port()))
            GTEST_SKIP() << "this system's TCP table names no owning process (Wine 8 reports 0)";
    }
    for (const auto& address : {asio::ip::address(asio::ip::address_v4::loopback()),
                                asio::ip::address(asio::ip::address_v6::loopback())}) {
        SCOPED_TRACE(address.to_string());
        std::unique_ptr<Loopback> link;
        try {
            link = std::make_unique<Loopback>(address);
        } catch (const boost::system::system_error& e) {
            if (address.is_v6()) GTEST_SKIP() << "no IPv6 loopback: " << e.what();
            FAIL() << e.what();
        }
        auto same = peer_is_same_user(end_of(link->accepted.local_endpoint()),
                                      end_of(link->accepted.remote_endpoint()));
        ASSERT_TRUE(same.ok()) << same.error().text();
        EXPECT_TRUE(*same);
    }
}

// Not found, or found without an owner (Wine): an error either way, never "same user".
TEST(PeerOwner, AConnectionWithoutAKnownOwnerIsAnError) {
    Loopback link(asio::ip::address_v4::loopback());
    auto ours =
        peer_is_same_user(end_of(link.accepted.local_endpoint()), end_of(link.accepted.remote_endpoint()));
    if (!table_names_owners(link.acceptor.local_endpoint().port())) {
        ASSERT_FALSE(ours.ok());
        EXPECT_EQ(ours.error().text(), "the peer's socket belongs to no process");
    }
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
