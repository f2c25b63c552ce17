#pragma once
// Connections that have not finished the access exchange yet, bounded per source and in total.
//
// When a bound is reached the oldest waiting connection gives way (from the same source when that
// source is full): a viewer presents its credential one round trip after the handshake, so a
// stranger's connections that sit idle are the ones that go, not the newcomer. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orvik::host {

class PendingAccess {
public:
    PendingAccess(std::size_t per_source, std::size_t total);

    // Records a new connection from `source`; returns the connections it displaces, to be closed.
    std::vector<std::uint64_t> admit(std::uint64_t serial, const std::string& source);
    // The connection was decided or is gone. Idempotent.
    void settle(std::uint64_t serial);
    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t serial;
        std::string source;
    };
    const std::size_t per_source_;
    const std::size_t total_;
    mutable std::mutex mutex_;
    std::deque<Entry> waiting_;  // oldest first
};

}  // namespace orvik::host
