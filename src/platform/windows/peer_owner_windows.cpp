// Windows build only: the TCP table row of the peer's end names its process; that process's token
// names its user, compared with ours.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/peer_owner.hpp"
#include "platform/windows/win_error_text.hpp"

namespace orvik::platform {
namespace {

Error last_error(const char* what) {
    return Error(what, last_win_error());
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The token's user record (its SID points into the same buffer).
Result<std::vector<unsigned char>> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return last_error("OpenProcessToken");
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return last_error("GetTokenInformation");
    return buffer;
}

PSID sid_of(std::vector<unsigned char>& token_user_record) {
    return reinterpret_cast<TOKEN_USER*>(token_user_record.data())->User.Sid;
}

// The whole connection table of one family, grown until it fits (it may grow between calls).
Result<std::vector<unsigned char>> tcp_table(ULONG family) {
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD status = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (status == NO_ERROR && !table.empty()) return table;
        if (status != ERROR_INSUFFICIENT_BUFFER && status != NO_ERROR)
            return Error("GetExtendedTcpTable", Error(win_error_text(status)));
        table.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));
        size = static_cast<DWORD>(table.size());
    }
    return Error("GetExtendedTcpTable: the table keeps growing");
}

// Ports sit in the low 16 bits, in network order.
std::uint16_t port_of(DWORD raw) {
    return ntohs(static_cast<u_short>(raw & 0xffff));
}

Result<DWORD> owning_pid_v4(const TcpEnd& local, const TcpEnd& peer) {
    auto table = tcp_table(AF_INET);
    if (!table) return std::move(table).error();
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    DWORD peer_address = 0, local_address = 0;
    std::memcpy(&peer_address, peer.address.data(), 4);
    std::memcpy(&local_address, local.address.data(), 4);
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        // The peer's row: its end is "local" there, ours "remote".
        if (row.dwLocalAddr == peer_address && port_of(row.dwLocalPort) == peer.port &&
            row.dwRemoteAddr == local_address && port_of(row.dwRemotePort) == local.port)
            return row.dwOwningPid;
    }
    return Error("no TCP table row for the connection");
}

Result<DWORD> owning_pid_v6(const TcpEnd& local, const TcpEnd& peer) {
    auto table = tcp_table(AF_INET6);
    if (!table) return std::move(table).error();
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
        if (std::memcmp(row.ucLocalAddr, peer.address.data(), 16) == 0 &&
            port_of(row.dwLocalPort) == peer.port &&
            std::memcmp(row.ucRemoteAddr, local.address.data(), 16) == 0 &&
            port_of(row.dwRemotePort) == local.port)
            return row.dwOwningPid;
    }
    return Error("no TCP table row for the connection");
}

}  // namespace

Result<bool> peer_is_same_user(const TcpEnd& local, const TcpEnd& peer) {
    if (local.v6 != peer.v6) return Error("the two ends of the connection are of different families");
    auto pid = local.v6 ? owning_pid_v6(local, peer) : owning_pid_v4(local, peer);
    if (!pid.ok()) return std::move(pid).error();
    // Rows of closed sockets that no process holds any more name process 0: never a user.
    if (*pid == 0) return Error("the peer's socket belongs to no process");
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (!process) return last_error("OpenProcess");  // another user's process usually ends here
    auto theirs = token_user(process.get());
    if (!theirs.ok()) return std::move(theirs).error();
    auto ours = token_user(GetCurrentProcess());
    if (!ours.ok()) return std::move(ours).error();
    return EqualSid(sid_of(*theirs), sid_of(*ours)) != FALSE;
}

}  // namespace orvik::platform
