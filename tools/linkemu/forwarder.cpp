/*
 * Moves packets between two ports in a single epoll loop and lets the Link decide what happens to
 * them. read_from copies an accepted packet into a heap ordered by release time; release_due
 * writes it to the opposite port when that time has come and keeps the buffer in spare_ for a
 * later packet. Each round of run releases what is due, then sleeps until the next release, the
 * end of the loss spell or a readable descriptor. The control signals must be blocked before run,
 * which reads them from a signalfd.
 */
#include "linkemu/forwarder.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linkemu/stats_text.hpp"

namespace orvik::linkemu {
namespace {

// Holds a packet of the largest MTU that parse_args accepts, 65'535.
constexpr std::size_t kMaxPacket = 65'536;
// Packets read from one port before the other gets its turn and due packets leave.
constexpr int kReadBatch = 64;
// Must differ from the values of both ways: the tag alone tells run which descriptor is ready.
constexpr int kSignalTag = 2;

// One set for both blocking and the signalfd. A signal that is read there but not blocked would
// still take its default action and end the process.
sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    return set;
}

}  // namespace

void block_control_signals() {
    const sigset_t set = control_signals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

Forwarder::Forwarder(PacketPort& a, PacketPort& b, Link& link)
    : a_(a), b_(b), link_(link), scratch_(kMaxPacket) {}

// Flushed line by line, since stdout into a pipe is otherwise buffered and a waiting reader would
// see the line late.
void Forwarder::print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Packets left after a full batch stay in the port; epoll is level-triggered here, so they end the
// next wait at once. Skipped and dropped packets use up the batch too, which bounds the time spent
// on one port.
Status Forwarder::read_from(Way way) {
    auto& from = port(way);
    for (int i = 0; i < kReadBatch; ++i) {
        const auto got = from.read(scratch_);
        if (got.status == PacketPort::ReadStatus::empty) break;
        if (got.status == PacketPort::ReadStatus::failed) return Error(got.error);
        if (got.status == PacketPort::ReadStatus::skip) continue;
        const auto verdict = link_.offer(way, Clock::now(), got.size);
        if (verdict.drop) continue;
        std::vector<std::uint8_t> bytes;
        if (!spare_.empty()) {
            bytes = std::move(spare_.back());
            spare_.pop_back();
        }
        // assign keeps a spare buffer's capacity, so one that is already large enough needs no
        // allocation.
        bytes.assign(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(got.size));
        held_.push(Held{verdict.release, next_order_++, way, std::move(bytes)});
    }
    return ok_status();
}

void Forwarder::release_due(Time now) {
    while (!held_.empty() && held_.top().release <= now) {
        // top() is const; the element leaves the queue right after, so its buffer may be taken.
        auto& top = const_cast<Held&>(held_.top());
        const Way way = top.way;
        // The heap compares only release and order, so pop still works after the bytes have been
        // moved out.
        auto bytes = std::move(top.bytes);
        held_.pop();
        auto& impairment = link_.way(way);
        // A failed write costs this packet and is counted; unlike a failed read, it does not end
        // the run.
        if (far_port(way).write(bytes)) {
            impairment.count_delivered(bytes.size());
        } else {
            impairment.count_io_drop();
        }
        spare_.push_back(std::move(bytes));
    }
}

// Reads until the non-blocking descriptor is empty or a stop signal turns up. Pending signals of
// one kind merge, so two SIGUSR1 sent before a read toggle the blackhole once.
bool Forwarder::handle_signal() {
    signalfd_siginfo info{};
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
            case SIGINT:
            case SIGTERM:
                return false;
            case SIGUSR1:
                print_line(link_.toggle_blackhole() ? "blackhole on" : "blackhole off");
                break;
            case SIGUSR2:
                print_line("stats " + stats_json(link_));
                break;
            default:
                break;
        }
    }
    return true;
}

Status Forwarder::run() {
    const sigset_t set = control_signals();
    signals_ = UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals_) return Error("signalfd", Error(std::strerror(errno)));
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return Error("epoll_create1", Error(std::strerror(errno)));
    const std::pair<int, int> watched[] = {{a_.fd(), static_cast<int>(Way::a_to_b)},
                                           {b_.fd(), static_cast<int>(Way::b_to_a)},
                                           {signals_.get(), kSignalTag}};
    for (const auto& [fd, tag] : watched) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(tag);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
            return Error("epoll_ctl", Error(std::strerror(errno)));
    }
    // Wake-ups within a microsecond of the release time, not the default 50 µs of slack.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);

    epoll_event events[3];
    for (;;) {
        const Time now = Clock::now();
        release_due(now);
        std::optional<Time> wake;
        if (!held_.empty()) wake = held_.top().release;
        // Once the end has been announced it must not set the wake-up time again: a time in the
        // past would make each wait return at once.
        if (const auto end = link_.loss_end(); end && !loss_over_told_) {
            if (*end <= now) {
                loss_over_told_ = true;
                print_line("loss over");
            } else if (!wake || *end < *wake) {
                wake = *end;
            }
        }
        timespec timeout{};
        // A wait of 1.5 s becomes tv_sec 1 and tv_nsec 500'000'000. With nothing to wait for, the
        // null timeout sleeps until a descriptor is ready.
        if (wake) {
            const auto wait = std::max(Duration(0), *wake - now);
            timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
        }
        const int n = ::epoll_pwait2(epoll_.get(), events, 3, wake ? &timeout : nullptr, nullptr);
        // EINTR leaves n at -1, so the loop below does nothing and a new round starts.
        if (n < 0 && errno != EINTR) return Error("epoll_pwait2", Error(std::strerror(errno)));
        for (int i = 0; i < n; ++i) {
            const auto tag = static_cast<int>(events[i].data.u32);
            if (tag == kSignalTag) {
                // Packets still held at this point are not sent.
                if (!handle_signal()) return ok_status();
                continue;
            }
            if (auto st = read_from(static_cast<Way>(tag)); !st) return st;
        }
    }
}

}  // namespace orvik::linkemu
