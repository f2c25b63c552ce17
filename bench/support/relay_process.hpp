#pragma once
// orvik-relay as a child on a loopback port it picks itself, with its CPU time and counters.

#include <cstdint>
#include <map>
#include <string>

#include "support/process.hpp"

namespace orvik::bench {

class RelayProcess {
public:
    // `binary` is the orvik-relay executable.
    explicit RelayProcess(const std::string& binary);
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    bool up() const { return port_ != 0; }
    std::string problem() const;  // why it is not up
    std::string url() const;      // http://127.0.0.1:<port>
    double cpu() const;           // CPU seconds so far
    // The counters of /metrics; empty when the relay does not answer.
    std::map<std::string, long long> metrics() const;

private:
    test::ChildProcess child_;
    std::uint16_t port_ = 0;
};

// How much a counter grew between two metrics() readings; 0 when either lacks it.
long long counter_delta(const std::map<std::string, long long>& before,
                        const std::map<std::string, long long>& after, const std::string& name);

}  // namespace orvik::bench
