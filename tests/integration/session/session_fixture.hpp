#pragma once
// A viewer controller with a recording shell, connecting to real orvik-host processes. Hosts are
// found the way a LAN finds them: their beacons reach the viewer's beacon port on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/runtime.hpp"
#include "session/connect_workflow.hpp"
#include "session/viewer_controller.hpp"
#include "support/async_run.hpp"
#include "support/eventually.hpp"
#include "support/host_fixture.hpp"
#include "support/log_reader.hpp"
#include "support/temp_dir.hpp"

namespace orvik::test {

// Remembers every event and window request.
class RecordingShell : public session::Shell {
public:
    Status emit(std::string_view event, const Json& payload) override {
        return record("emit " + std::string(event) + " " + payload.dump());
    }
    bool window_exists(std::string_view label) override {
        std::lock_guard lock(mutex_);
        return label == "main" || (label == "remote" && remote_created_);
    }
    boost::asio::awaitable<Status> create_window(const session::RemoteWindowRequest& window) override {
        {
            std::lock_guard lock(mutex_);
            remote_created_ = true;
        }
        co_return record("create " + window.label + " " + window.page + " " + window.title + " " +
                         std::to_string(window.width) + "x" + std::to_string(window.height));
    }
    Status eval_script(std::string_view label, const std::string& script) override {
        return record("eval " + std::string(label) + " " + script);
    }
    Status show_window(std::string_view label) override { return record("show " + std::string(label)); }
    Status hide_window(std::string_view label) override { return record("hide " + std::string(label)); }
    Status focus_window(std::string_view label) override { return record("focus " + std::string(label)); }
    Status minimize_window(std::string_view label) override {
        return record("minimize " + std::string(label));
    }
    Status unminimize_window(std::string_view label) override {
        return record("unminimize " + std::string(label));
    }
    Status maximize_window(std::string_view label) override {
        return record("maximize " + std::string(label));
    }
    Status unmaximize_window(std::string_view label) override {
        return record("unmaximize " + std::string(label));
    }
    Result<bool> is_maximized(std::string_view) override { return false; }
    void exit_app(int code) override { (void)record("exit " + std::to_string(code)); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Waits until a call starting with `prefix` has been made.
    bool wait_for_call(const std::string& prefix, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return recorded_.wait_for(lock, limit, [&] {
            return std::any_of(calls_.begin(), calls_.end(),
                               [&](const std::string& call) { return call.starts_with(prefix); });
        });
    }

private:
    Status record(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        recorded_.notify_all();
        return ok_status();
    }
    mutable std::mutex mutex_;
    std::condition_variable recorded_;
    std::vector<std::string> calls_;
    bool remote_created_ = false;
};

// The loopback ports viewers of one test listen for beacons on.
class BeaconPorts {
public:
    std::uint16_t add() {
        std::lock_guard lock(mutex_);
        ports_.push_back(free_udp_port());
        return ports_.back();
    }
    std::vector<std::uint16_t> all() const {
        std::lock_guard lock(mutex_);
        return ports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> ports_;
};

// Announces a host on loopback every 300 ms, as orvik-host does on a LAN. Each viewer session binds
// its own beacon port here (on one machine only the first could bind the well-known one).
class BeaconSender {
public:
    BeaconSender(std::string text, const BeaconPorts& ports) : socket_(io_) {
        socket_.open(boost::asio::ip::udp::v4());
        thread_ = std::thread([this, text = std::move(text), &ports] {
            while (!stop_) {
                for (std::uint16_t port : ports.all()) {
                    boost::system::error_code ignored;
                    socket_.send_to(
                        boost::asio::buffer(text),
                        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), 0,
                        ignored);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
    }
    ~BeaconSender() {
        stop_ = true;
        thread_.join();
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SessionFixture : public ::testing::Test {
protected:
    SessionFixture() {
        options_.lan_beacon.address = boost::asio::ip::make_address_v4("127.0.0.1");
        options_.paths.candidate_addresses = std::vector{boost::asio::ip::make_address("127.0.0.1")};
    }

    // Options for the next connect attempt, with a beacon port of its own.
    session::ConnectOptions next_options() {
        options_.lan_beacon.port = beacon_ports_.add();
        return options_;
    }

    void TearDown() override {
        controller_.disconnect_all();
        runtime_.stop();
    }

    // Starts beacons for a host (the viewer listens on one port for every host of the test).
    void announce(HostFixture& host) {
        beacons_.push_back(std::make_unique<BeaconSender>(
            "OV1-LAN1 " + host.node_id() + " " + std::to_string(host.address().port()), beacon_ports_));
    }

    Result<session::ViewerStatus> connect(const std::string& code,
                                          std::optional<std::uint16_t> port = std::nullopt) {
        session::ConnectRequest request{
            .pairing_code = code, .preferred_port = port, .auto_open = true, .display_name = std::nullopt};
        return run_on(runtime_, session::connect_command(controller_, shell_, request, next_options()));
    }

    // Waits until the host's status satisfies `check`.
    bool wait_status(const std::string& host, const std::function<bool(const session::ViewerStatus&)>& check,
                     std::chrono::seconds limit) {
        return eventually(
            [&] {
                auto s = controller_.session_status(host);
                return s.ok() && check(*s);
            },
            limit);
    }

    std::vector<std::string> log_texts() const { return event_log_texts(sandbox_.app_dir()); }

    AppDataSandbox sandbox_;
    Runtime runtime_{2};
    session::ViewerController controller_;
    RecordingShell shell_;
    session::ConnectOptions options_;
    BeaconPorts beacon_ports_;
    std::vector<std::unique_ptr<BeaconSender>> beacons_;
};

}  // namespace orvik::test
