/*
 * Tracks waiting connections in a queue ordered by arrival, under one mutex. Admitting a
 * connection makes room first and returns the serials it pushed out; closing those connections is
 * left to the caller.
 */
#include "host/pending_access.hpp"

#include <algorithm>

namespace orvik::host {

// A limit of 0 is raised to 1, since the loops in admit would otherwise look for an oldest entry
// in an empty queue.
PendingAccess::PendingAccess(std::size_t per_source, std::size_t total)
    : per_source_(std::max<std::size_t>(per_source, 1)), total_(std::max<std::size_t>(total, 1)) {}

// With limits of 2 per source and 3 in all, and 1 from A, 2 from B and 3 from A waiting, admitting
// 4 from A displaces 1. That leaves two entries, so the total limit displaces nothing more.
std::vector<std::uint64_t> PendingAccess::admit(std::uint64_t serial, const std::string& source) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> displaced;
    const auto same_source = [&source](const Entry& e) { return e.source == source; };
    while (static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(), same_source)) >=
           per_source_) {
        const auto oldest = std::find_if(waiting_.begin(), waiting_.end(), same_source);
        displaced.push_back(oldest->serial);
        waiting_.erase(oldest);
    }
    while (waiting_.size() >= total_) {
        displaced.push_back(waiting_.front().serial);
        waiting_.pop_front();
    }
    waiting_.push_back(Entry{serial, source});
    return displaced;
}

// A displaced serial has already left the queue, so settling it later changes nothing.
void PendingAccess::settle(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiting_, [serial](const Entry& e) { return e.serial == serial; });
}

std::size_t PendingAccess::size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace orvik::host
