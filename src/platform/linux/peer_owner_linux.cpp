// NETLINK_SOCK_DIAG: the kernel looks the peer's socket up by the exact address pair and tells its
// owner's uid, without walking the whole table as /proc/net/tcp would.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/peer_owner.hpp"

namespace orvik::platform {
namespace {

Error errno_error(const char* what, int err) {
    return Error(what, Error(std::system_category().message(err)));
}

// One netlink socket per thread, kept: a query is then one send and one receive.
class DiagSocket {
public:
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() {
        if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        return fd_;
    }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint32_t next_sequence() { return ++sequence_; }

private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

// A socket some process still holds: connected, or half closed by that process. A socket closed
// before we looked (orphaned, in TIME_WAIT) reports uid 0 and inode 0 whoever made it.
constexpr std::uint32_t kOwnedStates =
    (1U << TCP_ESTABLISHED) | (1U << TCP_FIN_WAIT1) | (1U << TCP_FIN_WAIT2);

void put_end(const TcpEnd& end, __be16& port, __be32 (&address)[4]) {
    port = htons(end.port);
    std::memcpy(address, end.address.data(), end.v6 ? 16 : 4);
}

}  // namespace

Result<bool> peer_is_same_user(const TcpEnd& local, const TcpEnd& peer) {
    thread_local DiagSocket diag;
    const int fd = diag.get();
    if (fd < 0) return errno_error("sock_diag socket", errno);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;  // no dump: one exact lookup
    query.header.nlmsg_seq = diag.next_sequence();
    query.request.sdiag_family = peer.v6 ? AF_INET6 : AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = kOwnedStates;
    // The peer's socket: its own end is the source, ours the destination.
    put_end(peer, query.request.id.idiag_sport, query.request.id.idiag_src);
    put_end(local, query.request.id.idiag_dport, query.request.id.idiag_dst);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        const int err = errno;
        diag.drop();
        return errno_error("sock_diag query", err);
    }
    // The kernel answers within the send; a reply of an earlier, abandoned query is skipped.
    alignas(nlmsghdr) char reply[1024];
    for (;;) {
        const ssize_t n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0) {
            const int err = errno;
            diag.drop();
            return errno_error("sock_diag reply", err);
        }
        const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
        if (!NLMSG_OK(header, static_cast<unsigned>(n))) return Error("sock_diag reply is malformed");
        if (header->nlmsg_seq != query.header.nlmsg_seq) continue;
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            return errno_error("sock_diag lookup", failure->error < 0 ? -failure->error : EIO);
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return Error("sock_diag reply is malformed");
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The lookup may fall back to a listener on the peer's port; only the connected socket counts.
        if (found->id.idiag_sport != query.request.id.idiag_sport ||
            found->id.idiag_dport != query.request.id.idiag_dport ||
            std::memcmp(found->id.idiag_src, query.request.id.idiag_src, sizeof found->id.idiag_src) != 0 ||
            std::memcmp(found->id.idiag_dst, query.request.id.idiag_dst, sizeof found->id.idiag_dst) != 0 ||
            found->idiag_state == TCP_LISTEN)
            return Error("sock_diag found another socket");
        if (found->idiag_inode == 0 || found->idiag_state >= 32 ||
            (kOwnedStates & (1U << found->idiag_state)) == 0)
            return Error("the peer's socket is no longer held by any process");
        return found->idiag_uid == ::geteuid();
    }
}

}  // namespace orvik::platform
