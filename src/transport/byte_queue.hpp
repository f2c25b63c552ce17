#pragma once
// A FIFO of bytes in fixed-size blocks. Bytes never move once written, so pointers into the queue
// stay valid until those bytes are popped (ngtcp2 keeps referring to sent stream data until it is
// acknowledged). Finding the block of any offset is a division: every block but the last is full.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/constants.hpp"

namespace orvik::transport::detail {

// Blocks are recycled: a bulk transfer frees blocks as fast as it needs new ones, and fresh heap
// memory would be faulted in (and zeroed) page by page every time. Any thread may use it.
class BlockPool {
public:
    static std::unique_ptr<std::uint8_t[]> take() {
        {
            std::lock_guard lock(state().mutex);
            auto& free = state().free;
            if (!free.empty()) {
                auto block = std::move(free.back());
                free.pop_back();
                return block;
            }
        }
        return std::make_unique_for_overwrite<std::uint8_t[]>(kStreamBlockSize);
    }
    static void give(std::unique_ptr<std::uint8_t[]> block) {
        std::lock_guard lock(state().mutex);
        if (state().free.size() < kMaxPooledBlocks) state().free.push_back(std::move(block));
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::unique_ptr<std::uint8_t[]>> free;
    };
    static State& state() {
        static State s;
        return s;
    }
};

class ByteQueue {
public:
    static constexpr std::size_t kBlock = kStreamBlockSize;

    ByteQueue() = default;
    ByteQueue(const ByteQueue&) = delete;
    ByteQueue& operator=(const ByteQueue&) = delete;
    ~ByteQueue() { clear(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(const std::uint8_t* data, std::size_t len) {
        while (len > 0) {
            const std::size_t abs = head_ + size_;
            const std::size_t index = abs / kBlock, off = abs % kBlock;
            if (index == blocks_.size()) blocks_.push_back(BlockPool::take());
            const std::size_t n = std::min(len, kBlock - off);
            std::memcpy(blocks_[index].get() + off, data, n);
            data += n, len -= n, size_ += n;
        }
    }

    // Copies up to len bytes from the front without removing them.
    std::size_t copy_out(std::uint8_t* out, std::size_t len) const {
        len = std::min(len, size_);
        std::size_t done = 0;
        while (done < len) {
            const std::size_t abs = head_ + done;
            const std::size_t off = abs % kBlock;
            const std::size_t n = std::min(len - done, kBlock - off);
            std::memcpy(out + done, blocks_[abs / kBlock].get() + off, n);
            done += n;
        }
        return len;
    }

    void pop_front(std::size_t n) {
        n = std::min(n, size_);
        head_ += n, size_ -= n;
        while (head_ >= kBlock && !blocks_.empty()) {
            BlockPool::give(std::move(blocks_.front()));
            blocks_.pop_front();
            head_ -= kBlock;
        }
        if (size_ == 0) {
            // Keep one block for the next bytes; nothing in it is referenced any more.
            head_ = 0;
            while (blocks_.size() > 1) {
                BlockPool::give(std::move(blocks_.back()));
                blocks_.pop_back();
            }
        }
    }

    void clear() {
        for (auto& b : blocks_) BlockPool::give(std::move(b));
        blocks_.clear();
        head_ = size_ = 0;
    }

    // Describes the bytes from `offset` (counted from the front) onward as up to max_vecs pieces
    // of type Vec {base, len}. Returns the number of pieces.
    template <class Vec>
    std::size_t peek(std::size_t offset, Vec* vecs, std::size_t max_vecs) const {
        std::size_t count = 0;
        while (offset < size_ && count < max_vecs) {
            const std::size_t abs = head_ + offset;
            const std::size_t off = abs % kBlock;
            const std::size_t n = std::min(size_ - offset, kBlock - off);
            vecs[count].base = blocks_[abs / kBlock].get() + off;
            vecs[count].len = n;
            ++count, offset += n;
        }
        return count;
    }

private:
    std::deque<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::size_t head_ = 0;  // offset of the first byte within blocks_.front()
    std::size_t size_ = 0;
};

}  // namespace orvik::transport::detail
