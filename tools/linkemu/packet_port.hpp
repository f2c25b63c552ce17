#pragma once
// One side of the link as the forwarder sees it: a non-blocking descriptor that yields and takes
// whole packets (IP packets of a TUN device, or UDP datagrams).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orvik::linkemu {

class PacketPort {
public:
    virtual ~PacketPort() = default;

    enum class ReadStatus {
        packet,  // `size` bytes in the buffer
        skip,    // something arrived that is not for the link; read on
        empty,   // nothing waits
        failed,  // the descriptor is broken (`error` says why); the link cannot go on
    };
    struct ReadResult {
        ReadStatus status = ReadStatus::empty;
        std::size_t size = 0;
        std::string error;
    };

    virtual int fd() const = 0;
    virtual ReadResult read(std::span<std::uint8_t> buffer) = 0;
    // False when the packet could not be handed on (it counts as dropped).
    virtual bool write(std::span<const std::uint8_t> packet) = 0;
};

}  // namespace orvik::linkemu
