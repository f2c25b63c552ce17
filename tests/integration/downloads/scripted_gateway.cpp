/*
 * Serves scripted answers on a loopback port the system picks. One thread accepts, and a thread
 * per connection reads the request head, records its first line and runs the handler registered
 * for the path, or answers 404. mutex_ guards the handlers, the recorded requests, the open
 * sockets and the gate, and changed_ wakes those who wait at the gate or for arrivals there.
 * Handlers run without the lock, so they may call back into the gateway. The destructor sets
 * stopping_, wakes waiters and shuts the sockets down, so that the threads end and can be joined.
 */
#include "scripted_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvik::test {

ScriptedGateway::ScriptedGateway() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("scripted gateway cannot listen");
    }
    // The bind asked for port 0; getsockname has put the real port into addr, in network byte
    // order.
    port_ = ntohs(addr.sin_port);
    on("/host/health",
       [this](int fd) { send_all(fd, response_head("200 OK", "Content-Length: 2\r\n") + "ok"); });
    // Started last, since the thread uses the listener and connections may look up handlers at
    // once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedGateway::~ScriptedGateway() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock although it is atomic: a handler that has just tested the gate
        // condition but not yet gone to sleep would otherwise miss the notification and wait on.
        stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // Must come before the sockets are shut down and the connection threads joined: once the
    // acceptor has ended, nothing adds to open_fds_ or connections_.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::close(listener_);
    for (auto& c : connections_) c.join();
}

void ScriptedGateway::on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // A second handler for the same path replaces the first.
    handlers_[path] = std::move(handler);
}

void ScriptedGateway::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        // Listed before its thread starts, so the erase at the end of serve finds it.
        open_fds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedGateway::serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The peer has left or the gateway is stopping; what arrived so far is still looked at
        // below.
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    Handler handler;
    if (first_space != std::string::npos && second_space != std::string::npos) {
        std::string path = request.substr(first_space + 1, second_space - first_space - 1);
        // "GET /d/a/file?x=1 HTTP/1.1" has its spaces at 3 and 17, which gives "/d/a/file?x=1"
        // and, without the query, "/d/a/file".
        path = path.substr(0, path.find('?'));
        std::lock_guard lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
        // The handler is copied so that it can run after the lock is released; wait_at_gate takes
        // the same mutex and would block on it otherwise.
        if (auto it = handlers_.find(path); it != handlers_.end()) handler = it->second;
    }
    if (handler) {
        handler(fd);
    } else {
        send_all(fd, response_head("404 Not Found", "Content-Length: 0\r\n"));
    }
    std::lock_guard lock(mutex_);
    // Taken off the list and closed under one lock. The system may reuse the number once it is
    // closed, and the destructor would then shut down a stranger's socket.
    std::erase(open_fds_, fd);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

std::vector<std::string> ScriptedGateway::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool ScriptedGateway::send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (stopping_) return false;
        // send may take part of the bytes, so the loop goes on from there. MSG_NOSIGNAL turns a
        // departed peer into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ScriptedGateway::wait_at_gate() {
    std::unique_lock lock(mutex_);
    // Counts arrivals and is not lowered when a handler leaves; the notification is for
    // wait_for_gate_arrivals.
    ++at_gate_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return gate_open_ || stopping_.load(); });
    return !stopping_;
}

void ScriptedGateway::open_gate() {
    {
        std::lock_guard lock(mutex_);
        // The gate stays open from here on, so handlers that arrive later pass straight through.
        gate_open_ = true;
    }
    changed_.notify_all();
}

bool ScriptedGateway::wait_for_gate_arrivals(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // False when the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return at_gate_ >= n; });
}

std::string response_head(const std::string& status, const std::string& headers) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n";
}

}  // namespace orvik::test
