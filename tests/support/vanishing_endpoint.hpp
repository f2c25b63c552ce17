#pragma once
// An endpoint on an io_context of its own that can vanish without a word, as a killed process does.
// Header only: the transport is linked by the tests that use it, not by the support library.

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "transport/endpoint.hpp"

namespace orvik::test {

struct VanishingEndpoint {
    std::unique_ptr<boost::asio::io_context> ctx = std::make_unique<boost::asio::io_context>();
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        ctx->get_executor()};
    std::thread thread{[this] { ctx->run(); }};
    std::shared_ptr<transport::Endpoint> endpoint;
    transport::Connection conn;  // no handle of this side may outlive its io_context: keep it here

    // Stops the thread, then destroys what was queued with the io_context: no packet leaves.
    void vanish() {
        ctx->stop();
        thread.join();
        conn = transport::Connection();
        endpoint.reset();
        work.reset();
        ctx.reset();
    }
    ~VanishingEndpoint() {
        if (ctx) vanish();
    }
};

}  // namespace orvik::test
