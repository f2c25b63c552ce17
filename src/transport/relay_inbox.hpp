#pragma once
// Frames from relay clients on their way to the endpoint's strand. One wake-up of the strand takes
// every frame that arrived in the meantime, and frame buffers are reused, so a busy relay path
// costs neither a thread hand-off nor an allocation per packet.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "transport/constants.hpp"
#include "transport/node_id.hpp"

namespace orvik::transport::detail {

class RelayInbox {
public:
    struct Frame {
        const std::string* relay_url = nullptr;
        NodeId src{};
        std::vector<std::uint8_t> bytes;
    };

    // Queues a copy. True when the inbox was idle: the caller must then schedule a drain.
    bool push(const std::string* relay_url, const NodeId& src, std::span<const std::uint8_t> payload) {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxInboxFrames) return false;
        Frame& f = queue_.emplace_back();
        if (!spare_.empty()) {
            f.bytes = std::move(spare_.back());
            spare_.pop_back();
        }
        f.relay_url = relay_url;
        f.src = src;
        f.bytes.assign(payload.begin(), payload.end());
        const bool wake = !scheduled_;
        scheduled_ = true;
        return wake;
    }

    // Everything queued so far; `out` must be empty. Pushes after this schedule a new drain.
    void take(std::vector<Frame>& out) {
        std::lock_guard lock(mutex_);
        out.swap(queue_);
        scheduled_ = false;
    }

    // Hands the buffers of processed frames back for reuse and empties `done`.
    void recycle(std::vector<Frame>& done) {
        std::lock_guard lock(mutex_);
        for (auto& f : done) {
            if (spare_.size() < kMaxInboxSpares) spare_.push_back(std::move(f.bytes));
        }
        done.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Frame> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;
    bool scheduled_ = false;
};

}  // namespace orvik::transport::detail
