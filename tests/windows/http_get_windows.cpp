// orvik-http-get PORT PATH OUTFILE: one GET to 127.0.0.1:PORT, the body written to OUTFILE, the
// status line and "bytes N" printed. A Windows program on purpose: run under Wine, its socket
// belongs to a Windows process of the viewer's user, as a browser's would, so the proxy's
// same-user gate can look it up (a Linux process's socket has no Windows owner there).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "orvik-http-get: %s (error %d)\n", what, WSAGetLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: orvik-http-get PORT PATH OUTFILE\n", stderr);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("no Winsock");
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail("no socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return fail("cannot connect");
    const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] +
                                "\r\nConnection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
        const int n = send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n <= 0) return fail("cannot send");
        sent += static_cast<std::size_t>(n);
    }
    // Connection: close: the answer ends where the stream does.
    std::string answer;
    char buffer[65536];
    for (;;) {
        const int n = recv(s, buffer, sizeof(buffer), 0);
        if (n < 0) return fail("cannot receive");
        if (n == 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    closesocket(s);
    WSACleanup();
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        std::fputs("orvik-http-get: no complete answer head\n", stderr);
        return 1;
    }
    const std::string status = answer.substr(0, answer.find("\r\n"));
    FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) {
        std::fputs("orvik-http-get: cannot write the output file\n", stderr);
        return 1;
    }
    const std::size_t body = answer.size() - head_end - 4;
    std::fwrite(answer.data() + head_end + 4, 1, body, out);
    std::fclose(out);
    std::printf("%s\nbytes %zu\n", status.c_str(), body);
    return 0;
}
