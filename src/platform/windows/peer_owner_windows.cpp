// Windows build only: the TCP table row of the peer's end names its process; that process's token
// names its user, compared with ours.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/peer_owner.hpp"

namespace orvik::platform {
namespace {

Error last_error(const char* what) {
    return Error(what, Error("os error " + std::to_string(GetLastError())));
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token, as bytes.
Result<std::vector<unsigned char>> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return last_error("OpenProcessToken");
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return last_error("GetTokenInformation");
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const DWORD length = GetLengthSid(sid);
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + length);
}

Result<DWORD> owning_pid(const TcpEnd& local, const TcpEnd& peer) {
    if (local.v6 || peer.v6) return Error("IPv6 connections are not looked up");
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        table.resize(size);
        const DWORD status = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE,
                                                 AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (status == NO_ERROR) break;
        if (status != ERROR_INSUFFICIENT_BUFFER)
            return Error("GetExtendedTcpTable", Error(std::to_string(status)));
        table.clear();
    }
    if (table.empty()) return Error("GetExtendedTcpTable keeps growing");
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    DWORD peer_address = 0, local_address = 0;
    std::memcpy(&peer_address, peer.address.data(), 4);
    std::memcpy(&local_address, local.address.data(), 4);
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        // The peer's row: its end is "local" there, ours "remote". Ports sit in the low 16 bits.
        if (row.dwLocalAddr == peer_address && ntohs(static_cast<u_short>(row.dwLocalPort)) == peer.port &&
            row.dwRemoteAddr == local_address && ntohs(static_cast<u_short>(row.dwRemotePort)) == local.port)
            return row.dwOwningPid;
    }
    return Error("no TCP table row for the connection");
}

}  // namespace

Result<bool> peer_is_same_user(const TcpEnd& local, const TcpEnd& peer) {
    auto pid = owning_pid(local, peer);
    if (!pid.ok()) return std::move(pid).error();
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (!process) return last_error("OpenProcess");  // another user's process usually ends here
    auto theirs = token_user(process.get());
    if (!theirs.ok()) return std::move(theirs).error();
    auto ours = token_user(GetCurrentProcess());
    if (!ours.ok()) return std::move(ours).error();
    return *theirs == *ours;
}

}  // namespace orvik::platform
