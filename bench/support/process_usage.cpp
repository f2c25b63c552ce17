/*
 * Reads CPU time and resident memory from the kernel: getrusage for this process and its reaped
 * children, /proc for a running child and for memory. The CPU figures are running totals, so a
 * span is measured by subtracting two readings.
 */
#include "support/process_usage.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace orvik::bench {
namespace {

double seconds_of(const rusage& ru) {
    // Whole seconds and microseconds are summed apart: 1.6 s user and 2.7 s system give 3 + 1.3 =
    // 4.3.
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

double cpu_self() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return seconds_of(ru);
}

double cpu_reaped_children() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return seconds_of(ru);
}

double cpu_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are plain.
    const auto close = all.rfind(')');
    // A process that is gone leaves the text empty, so no ')' is found and the result is 0.
    if (close == std::string::npos || close + 2 > all.size()) return 0;
    // Skipping ") " makes the state field index 0, which puts utime at 11 and stime at 12.
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && (fields >> field); ++i) {
        if (i == 11 || i == 12) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
    }
    // Ticks become seconds: 250 ticks at 100 per second are 2.5.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

}  // namespace orvik::bench
