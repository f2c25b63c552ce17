/*
 * Creates a TUN device inside a network namespace and wraps its descriptor as a packet port. The
 * calling thread enters the namespace, creates and configures the device there and returns,
 * carrying out only the descriptor, which keeps working from outside. Reading takes one packet
 * from the device into a private buffer and hands it on whole, or segment by segment over several
 * calls. Writing puts a blank offload header in front of each packet.
 */
#include "linkemu/tun_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "common/fd_write.hpp"
#include "linkemu/offload.hpp"
#include "linkemu/unique_fd.hpp"

namespace orvik::linkemu {
namespace {

// The default argument reads errno at the moment of the call, so nothing that may change errno
// belongs between the failing system call and this one.
Error os_error(const std::string& what, int err = errno) {
    return Error(what, Error(std::strerror(err)));
}

constexpr std::size_t kMaxSuperPacket = 65'536 + OffloadHeader::kSize;

// The device takes segmentation offload: one read can bring a TCP super-packet, which is handed on
// one wire packet per read, and every packet written carries an offload header that asks for nothing.
class TunPort final : public PacketPort {
public:
    explicit TunPort(UniqueFd fd) : fd_(std::move(fd)), raw_(kMaxSuperPacket) {}

    int fd() const override { return fd_.get(); }

    ReadResult read(std::span<std::uint8_t> buffer) override {
        // Pending segments come first, because the next device read would overwrite raw_, where
        // they still lie. They do not make the descriptor readable, so a caller should read until
        // `empty` before it waits again.
        if (next_segment_ < segments_) return next_segment(buffer);
        for (;;) {
            const ssize_t n = ::read(fd_.get(), raw_.data(), raw_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return {ReadStatus::empty, 0, {}};
            if (n <= 0) return {ReadStatus::failed, 0, n == 0 ? "the device closed" : std::strerror(errno)};
            const auto header = OffloadHeader::read({raw_.data(), static_cast<std::size_t>(n)});
            if (!header) return {ReadStatus::skip, 0, {}};
            const std::span<std::uint8_t> packet(raw_.data() + OffloadHeader::kSize,
                                                 static_cast<std::size_t>(n) - OffloadHeader::kSize);
            // The checksum flag is not looked at in this branch, since tcp_segment computes the
            // checksums of each segment itself.
            if (header->gso_type == OffloadHeader::tcp_v4 || header->gso_type == OffloadHeader::tcp_v6) {
                const auto count = tcp_segment_count(packet, header->gso_size);
                if (!count) return {ReadStatus::skip, 0, {}};
                // These four fields describe one super-packet and change together. The count is at
                // least 1, so the call below has a segment to cut.
                super_packet_ = packet;
                segment_size_ = header->gso_size;
                segments_ = *count;
                next_segment_ = 0;
                return next_segment(buffer);
            }
            // Other offloads were not offered, so the kernel does not send them.
            if (header->gso_type != OffloadHeader::none || packet.size() > buffer.size())
                return {ReadStatus::skip, 0, {}};
            // Start and offset count from the packet, not from the offload header before it. The
            // sum is completed in place in raw_, before the copy.
            if ((header->flags & OffloadHeader::kNeedsChecksum) &&
                !complete_checksum(packet, header->checksum_start, header->checksum_offset))
                return {ReadStatus::skip, 0, {}};
            std::memcpy(buffer.data(), packet.data(), packet.size());
            return {ReadStatus::packet, packet.size(), {}};
        }
    }

    bool write(std::span<const std::uint8_t> packet) override {
        // One write is one packet; the kernel takes it whole or refuses it.
        std::uint8_t header[OffloadHeader::kSize] = {};
        // iovec has no const variant; writev only reads from the buffers. The zeroed header
        // promises a finished packet, so its checksums must be complete by now.
        iovec parts[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
        for (;;) {
            const ssize_t n = ::writev(fd_.get(), parts, 2);
            if (n < 0 && errno == EINTR) continue;
            // A full device queue (EAGAIN) also ends here as false: the packet is given up, not
            // retried.
            return n == static_cast<ssize_t>(sizeof header + packet.size());
        }
    }

private:
    ReadResult next_segment(std::span<std::uint8_t> buffer) {
        // The index moves on even when the segment does not fit the buffer, so one that is too
        // large is skipped and cannot hold up the rest.
        const auto size = tcp_segment(super_packet_, segment_size_, next_segment_++, buffer);
        if (!size) return {ReadStatus::skip, 0, {}};
        return {ReadStatus::packet, *size, {}};
    }

    UniqueFd fd_;
    std::vector<std::uint8_t> raw_;
    std::span<const std::uint8_t> super_packet_;  // inside raw_
    std::size_t segment_size_ = 0;
    std::size_t segments_ = 0;
    // Equal to segments_ when nothing is pending.
    std::size_t next_segment_ = 0;
};

// Runs `body` with this thread inside the namespace, then returns it to where it was, also when
// `body` fails. Sockets and devices made meanwhile stay in the namespace.
Status inside(const std::string& netns, const std::function<Status()>& body) {
    // "blue" becomes /var/run/netns/blue; anything with a slash is taken as a path.
    const std::string path = netns.find('/') == std::string::npos ? "/var/run/netns/" + netns : netns;
    // Opened before the switch, as it is the only way back. It is the thread's own entry because
    // setns moves the calling thread alone.
    UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!home) return os_error("cannot open this thread's network namespace");
    UniqueFd target(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!target) return os_error("cannot open network namespace " + path);
    if (::setns(target.get(), CLONE_NEWNET) != 0) return os_error("cannot enter network namespace " + path);
    // The result is held, not returned at once, so that a failed body still leads back home.
    auto status = body();
    // This error replaces the body's result: the thread is still in the other namespace, so even a
    // success could not be used.
    if (::setns(home.get(), CLONE_NEWNET) != 0)
        return os_error("cannot return from network namespace " + path);
    return status;
}

Result<in_addr> ipv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return Error("\"" + text + "\" is not an IPv4 address");
    return address;
}

Status set_address(int sock, const std::string& device, unsigned long request, in_addr address,
                   const char* what) {
    ifreq ifr{};
    // The zeroed struct and the limit of IFNAMSIZ - 1 leave a terminating zero; open_tun has
    // already refused names that would be cut.
    std::strncpy(ifr.ifr_name, device.c_str(), IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = address;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    if (::ioctl(sock, request, &ifr) != 0)
        return os_error(std::string("cannot set the ") + what + " of " + device);
    return ok_status();
}

// Best effort: without it the device still carries IPv4, only with some IPv6 chatter beside it.
void disable_ipv6(const std::string& device) {
    // /proc/sys/net shows the namespace of the calling thread, and the entry appears with the
    // device, so this must run inside the namespace after the device is created.
    UniqueFd f(::open(("/proc/sys/net/ipv6/conf/" + device + "/disable_ipv6").c_str(), O_WRONLY | O_CLOEXEC));
    if (f) (void)write_fully(f.get(), "1", 1);
}

// Both addresses are parsed before the first change, so a malformed one leaves the device
// unconfigured.
Status configure(const TunEnd& end, int sock) {
    const auto local = ipv4(end.address);
    if (!local) return local.error();
    const auto peer = ipv4(end.peer);
    if (!peer) return peer.error();
    in_addr host_mask{};
    host_mask.s_addr = 0xffffffffu;
    // The address goes first, because the netmask and peer are properties of an address that must
    // already exist.
    if (auto st = set_address(sock, end.device, SIOCSIFADDR, *local, "address"); !st) return st;
    if (auto st = set_address(sock, end.device, SIOCSIFNETMASK, host_mask, "netmask"); !st) return st;
    if (auto st = set_address(sock, end.device, SIOCSIFDSTADDR, *peer, "peer address"); !st) return st;

    ifreq ifr{};
    std::strncpy(ifr.ifr_name, end.device.c_str(), IFNAMSIZ - 1);
    // The MTU, queue length and flags share a union inside ifreq, so each is set just before its
    // own ioctl.
    ifr.ifr_mtu = end.mtu;
    if (::ioctl(sock, SIOCSIFMTU, &ifr) != 0) return os_error("cannot set the MTU of " + end.device);
    // The device's own queue sits before ours; kept long so that drops happen in the emulated queue.
    ifr.ifr_qlen = 10'000;
    if (::ioctl(sock, SIOCSIFTXQLEN, &ifr) != 0)
        return os_error("cannot set the queue length of " + end.device);
    // Setting flags replaces the present ones, so they are read first and added to. Bringing the
    // device up comes last, when its addresses, MTU and queue are in place.
    if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return os_error("cannot read the flags of " + end.device);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return os_error("cannot bring " + end.device + " up");
    return ok_status();
}

}  // namespace

Result<std::unique_ptr<PacketPort>> open_tun(const TunEnd& end) {
    // IFNAMSIZ includes the terminating zero: with its value of 16, a name may have up to 15
    // characters.
    if (end.device.empty() || end.device.size() >= IFNAMSIZ)
        return Error("invalid device name \"" + end.device + "\"");
    // Declared outside the lambda so that the descriptor survives the return to the home
    // namespace. On failure it closes here, and the device goes with it.
    UniqueFd tun;
    auto status = inside(end.netns, [&]() -> Status {
        tun = UniqueFd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!tun) return os_error("cannot open /dev/net/tun");
        ifreq ifr{};
        // Without the packet information prefix the offload header is the first thing in each
        // read, which is where TunPort looks for it.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
        std::strncpy(ifr.ifr_name, end.device.c_str(), IFNAMSIZ - 1);
        if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0)
            return os_error("cannot create TUN device " + end.device);
        // TCP arrives in super-packets of up to 64 KiB: a read per tens of wire packets.
        int header_size = OffloadHeader::kSize;
        // The kernel's header size must equal kSize; otherwise the packet would start at a
        // different byte than read and write assume.
        if (::ioctl(tun.get(), TUNSETVNETHDRSZ, &header_size) != 0)
            return os_error("cannot set the offload header of " + end.device);
        if (::ioctl(tun.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)
            return os_error("cannot turn on the offloads of " + end.device);
        disable_ipv6(end.device);
        // Only a handle for the ioctls. A socket belongs to the namespace it was opened in, so it
        // must be opened in here to find the device.
        UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!sock) return os_error("cannot open a configuration socket");
        return configure(end, sock.get());
    });
    if (!status) return status.error().context("namespace " + end.netns);
    return std::unique_ptr<PacketPort>(std::make_unique<TunPort>(std::move(tun)));
}

}  // namespace orvik::linkemu
