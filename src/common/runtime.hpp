#pragma once
// The asynchronous runtime: one io_context served by a few worker threads for commands and session
// tasks, and one served by a single thread for the network.
//
// The network context carries the transport endpoints and the proxy's copy loops. On one thread a
// chunk goes from socket to stream to packet without waking another thread: with the endpoint's
// strand spread over two workers, every hand-off between them was a cross-thread wake-up.

#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orvik {

class Runtime {
public:
    explicit Runtime(unsigned threads = 2);
    ~Runtime();  // stops both contexts and joins their threads
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor network_executor() { return network_.get_executor(); }
    void stop();

private:
    boost::asio::io_context context_;
    boost::asio::io_context network_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> network_work_;
    std::vector<std::thread> threads_;
};

}  // namespace orvik
