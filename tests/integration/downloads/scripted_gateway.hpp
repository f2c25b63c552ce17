#pragma once
// A tiny HTTP/1.1 server on loopback for answers nginx will not give on demand: bodies shorter than
// their Content-Length, bodies that trickle on until the client leaves, bodies held back at a gate.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

class ScriptedGateway {
public:
    // Writes the answer to the connected socket; the connection is closed when it returns.
    using Handler = std::function<void(int fd)>;

    ScriptedGateway();
    ~ScriptedGateway();
    ScriptedGateway(const ScriptedGateway&) = delete;
    ScriptedGateway& operator=(const ScriptedGateway&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void on(const std::string& path, Handler handler);

    // Sends everything; false once the peer is gone or the server stops.
    bool send_all(int fd, const std::string& bytes);
    // Blocks a handler until open_gate() (or the server stops); false when stopping.
    bool wait_at_gate();
    void open_gate();
    // Waits until `n` handlers wait at the gate.
    bool wait_for_gate_arrivals(int n, std::chrono::seconds limit);
    bool stopping() const { return stopping_; }
    // The request lines received so far ("GET /path HTTP/1.1"), in order of arrival.
    std::vector<std::string> requests();

private:
    void accept_loop();
    void serve(int fd);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool gate_open_ = false;
    int at_gate_ = 0;
    std::map<std::string, Handler> handlers_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::vector<int> open_fds_;  // shut down at the end, so no handler waits on a silent peer
    std::thread acceptor_;
};

// "HTTP/1.1 200 OK" with the headers given (each ending in "\r\n") and Connection: close.
std::string response_head(const std::string& status, const std::string& headers);

}  // namespace orvik::test
