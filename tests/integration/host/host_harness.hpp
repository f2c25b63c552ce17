#pragma once
// Drives orvik-host from a test: the host as a child process in front of nginx, and a viewer-side
// transport endpoint in the test process with blocking helpers around its coroutines.

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "support/process.hpp"
#include "transport/endpoint.hpp"

namespace orvik::test {

using namespace std::chrono_literals;

// orvik-host started with a private state folder, a loopback listen address and short timeouts.
class HostProcess {
public:
    HostProcess(const std::string& gateway, const std::filesystem::path& state_dir,
                std::vector<std::string> extra_args = {});

    ChildProcess& process() { return *process_; }
    const std::string& node_id_text() const { return node_id_text_; }
    const transport::NodeId& node_id() const { return node_id_; }
    const boost::asio::ip::udp::endpoint& listen() const { return listen_; }
    // Absent when the host found a valid credential and issued none.
    const std::optional<std::string>& pairing_code() const { return pairing_code_; }
    const std::optional<std::string>& invite() const { return invite_; }
    const std::optional<std::string>& credential_id() const { return credential_id_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string node_id_text_;
    transport::NodeId node_id_{};
    boost::asio::ip::udp::endpoint listen_;
    std::optional<std::string> pairing_code_;
    std::optional<std::string> invite_;
    std::optional<std::string> credential_id_;
};

// Runs `orvik-host credential ...` to completion; returns its stdout lines, fails the test on a
// non-zero exit.
std::vector<std::string> run_host_cli(const std::vector<std::string>& args);

// The "t" of a pairing code.
std::string credential_of(const std::string& pairing_code);

struct Response {
    std::string head;  // status line and headers, without the blank line
    std::string body;
};
// Splits an HTTP/1.1 response at its first blank line.
Response split_response(const std::string& raw);

// The viewer side: its own endpoint on 127.0.0.1 and a runtime to drive it.
class Viewer {
public:
    explicit Viewer(std::chrono::milliseconds idle_timeout = 15s);
    ~Viewer();

    // Runs a coroutine on the viewer's runtime and waits for its result.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // use_future needs a default-constructible result; Result<T> is not.
        auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        return *boost::asio::co_spawn(runtime_.executor(), wrapped(std::move(task)), boost::asio::use_future)
                    .get();
    }

    // Dials the host at its listen address; fails the test when that takes over 10 s.
    transport::Connection connect(const HostProcess& host);

    transport::BiStream open(transport::Connection& connection);
    // Writes 0x01, the 16-bit length and `credential`; returns the two reply bytes (or fewer if
    // the stream ended first).
    std::vector<std::uint8_t> authenticate(transport::BiStream& stream, std::string_view credential);
    // Both fail the test on an error unless `may_fail` (for peers that are about to close).
    bool write(transport::BiStream& stream, std::string_view bytes, bool may_fail = false);
    bool finish(transport::BiStream& stream, bool may_fail = false);
    // Everything up to the peer's FIN; nullopt when the stream fails or 20 s pass.
    std::optional<std::string> read_to_end(transport::BiStream& stream);
    // The CloseInfo once the connection is gone; nullopt when `limit` passes first.
    std::optional<transport::CloseInfo> wait_closed(transport::Connection& connection,
                                                    std::chrono::milliseconds limit);

    // One request on an already authenticated stream: writes it, reads the response up to the
    // gateway's close, then finishes the stream. (A web server takes a client's half-close in the
    // middle of a large response for an abort, so the FIN comes last, as a browser's would.)
    std::optional<Response> request(transport::BiStream& stream, std::string_view raw_request);

private:
    Runtime runtime_;
    std::shared_ptr<transport::Endpoint> endpoint_;
};

// "GET <path> HTTP/1.1" with Host and Connection: close.
std::string get_request(std::string_view path);

}  // namespace orvik::test
