/*
 * Starts the threads that run both contexts and stops them again. The work guards keep run() from
 * returning while a context is idle, so they must exist before the threads start.
 */
#include "common/runtime.hpp"

namespace orvik {

Runtime::Runtime(unsigned threads) : work_(context_.get_executor()), network_work_(network_.get_executor()) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    threads_.emplace_back([this] { network_.run(); });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    work_.reset();
    network_work_.reset();
    context_.stop();
    network_.stop();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    threads_.clear();
}

}  // namespace orvik
