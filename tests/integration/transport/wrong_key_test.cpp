// Dialing a node whose known addresses include some where another key answers (anyone on a LAN
// can announce any address for any node): those are skipped, and the connect fails only when no
// address is left, with the mismatch as the reason.

#include <iostream>

#include "transport_harness.hpp"

namespace orvik::transport::test {
namespace {

const std::string kMismatch = "peer key does not match the dialled node id";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(WrongKey, AddressesAnsweredByAnotherKeyAreSkipped) {
    struct Case {
        const char* name;
        int impostors;  // endpoints with other keys, offered before the host
        bool host;      // the real host's address comes last
    };
    const Case cases[] = {
        {"impostor first, then the host", 1, true},
        {"two impostors, then the host", 2, true},
        {"only an impostor", 1, false},
        {"only impostors", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_async([&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto host = bind_or_die(ex, server_config());
            std::vector<std::shared_ptr<Endpoint>> impostors;
            for (int i = 0; i < c.impostors; ++i) impostors.push_back(bind_or_die(ex, server_config()));
            auto client = bind_or_die(ex, client_config());

            NodeAddr addr;
            addr.id = host->node_id();
            for (const auto& imp : impostors) addr.direct.push_back(addr_of(*imp).direct[0]);
            if (c.host) addr.direct.push_back(addr_of(*host).direct[0]);

            const auto started = std::chrono::steady_clock::now();
            auto conn = co_await within(10s, client->connect(addr, kAlpn));
            CO_ASSERT_TRUE(conn.has_value()) << "the connect neither failed nor succeeded";
            if (c.host) {
                CO_ASSERT_TRUE(*conn) << conn->error().text();
                std::cout << "[ " << c.name << " ] connected after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count()
                          << " ms\n";
                EXPECT_EQ((*conn)->remote_node_id(), host->node_id());
                EXPECT_EQ((*conn)->current_path().remote, addr_of(*host).direct[0]);
                auto accepted = co_await within(5s, host->accept());
                EXPECT_TRUE(accepted.has_value() && *accepted);
                co_return;
            }
            CO_ASSERT_FALSE(*conn);
            EXPECT_TRUE(contains(conn->error().text(), kMismatch)) << conn->error().text();
            EXPECT_EQ((co_await client->stats()).waiting_connects, 0u);

            // The refused addresses are not dialled again right away: with the impostors gone, a
            // second connect naming them still fails for the same reason (a dial would wait).
            for (auto& imp : impostors) imp->close();
            auto again = co_await within(5s, client->connect(addr, kAlpn));
            CO_ASSERT_TRUE(again.has_value()) << "a refused address was dialled again";
            CO_ASSERT_FALSE(*again);
            EXPECT_TRUE(contains(again->error().text(), kMismatch)) << again->error().text();
        });
    }
}

// A host, an endpoint with another key, a client, and the host's id paired with the impostor's
// address only.
struct ImpostorScene {
    std::shared_ptr<Endpoint> host, impostor, client;
    NodeAddr wrong;
};

ImpostorScene impostor_scene(const asio::any_io_executor& ex) {
    ImpostorScene s{bind_or_die(ex, server_config()),
                    bind_or_die(ex, server_config()),
                    bind_or_die(ex, client_config()),
                    {}};
    s.wrong.id = s.host->node_id();
    s.wrong.direct = {addr_of(*s.impostor).direct[0]};
    return s;
}

TEST(WrongKey, TheHostsAddressHeardJustAfterAnImpostorsStillConnects) {
    run_async([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [host, impostor, client, wrong] = impostor_scene(ex);

        // As from LAN beacons: the impostor's announcement first, the host's a little later: once
        // the impostor was dialled and refused, while the connect still waits for another address.
        bool refused_first = false;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                const bool dialled = co_await eventually_async(
                    [&]() -> awaitable<bool> { co_return (co_await impostor->stats()).connections > 0; }, 5s);
                refused_first = dialled && co_await eventually_async(
                                               [&]() -> awaitable<bool> {
                                                   const auto st = co_await client->stats();
                                                   co_return st.connections == 0 && st.waiting_connects == 1;
                                               },
                                               5s);
                client->add_node_addr(addr_of(*host));
            },
            asio::detached);
        auto conn = co_await within(10s, client->connect(wrong, kAlpn));
        CO_ASSERT_TRUE(conn.has_value());
        CO_ASSERT_TRUE(*conn) << conn->error().text();
        EXPECT_EQ((*conn)->current_path().remote, addr_of(*host).direct[0]);
        EXPECT_TRUE(refused_first) << "the host's address came before the impostor's refusal";
    });
}

TEST(WrongKey, ARefusedAddressIsNotRelearntButOthersAre) {
    run_async([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [host, impostor, client, wrong] = impostor_scene(ex);

        auto refused = co_await within(10s, client->connect(wrong, kAlpn));
        CO_ASSERT_TRUE(refused.has_value() && !*refused);

        // A connect with nothing to dial waits; hearing the refused address again does not wake
        // it, the host's address does.
        NodeAddr bare;
        bare.id = host->node_id();
        bool stayed_asleep = false;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                const bool waiting = co_await eventually_async(
                    [&]() -> awaitable<bool> { co_return (co_await client->stats()).waiting_connects == 1; },
                    5s);
                client->add_node_addr(wrong);
                // The endpoint's strand runs in order: this answer comes after the address was
                // taken in, and a woken connect would be dialling by now.
                const auto st = co_await client->stats();
                stayed_asleep = waiting && st.connections == 0 && st.waiting_connects == 1;
                client->add_node_addr(addr_of(*host));
            },
            asio::detached);
        auto conn = co_await within(10s, client->connect(bare, kAlpn));
        CO_ASSERT_TRUE(conn.has_value());
        CO_ASSERT_TRUE(*conn) << conn->error().text();
        EXPECT_EQ((*conn)->current_path().remote, addr_of(*host).direct[0]);
        EXPECT_TRUE(stayed_asleep) << "the refused address woke the connect";
    });
}

}  // namespace
}  // namespace orvik::transport::test
