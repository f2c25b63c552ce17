/*
 * Compares the granted connections with the credential store at a steady interval and closes those
 * whose credential no longer holds. The loop owns the timing and remembers whether the last look
 * succeeded; the recheck itself keeps no state between calls, so it can also be called on its own
 * with a chosen time.
 */
#include "host/access_watch.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/host_log.hpp"
#include "host/protocol.hpp"

namespace orvik::host {

namespace asio = boost::asio;

bool recheck_access(HostContext& context, std::uint64_t now) {
    const auto granted = context.connections.granted();
    // With nothing granted the store is not read, and the look counts as successful.
    if (granted.empty()) return true;
    auto records = context.credentials.list();
    if (!records) return false;
    for (const auto& access : granted) {
        const auto record = std::find_if(records->begin(), records->end(), [&](const CredentialRecord& r) {
            return r.id == access.credential_id;
        });
        std::string_view reason;
        // Removed and revoked credentials share this close code; only expiry replaces it.
        // Revocation is tested first, so a credential both revoked and expired is reported as
        // revoked.
        CloseCode code = kCloseRevoked;
        if (record == records->end()) {
            reason = "removed";
        } else if (record->revoked) {
            // The expiry second itself is already too late: a credential with expires 1000 ends at
            // now 1000.
            reason = "revoked";
        } else if (now >= record->expires) {
            reason = "expired";
            code = kCloseExpired;
        } else {
            continue;
        }
        context.connections.withdraw(access.serial);
        log_line("access_ended conn=" + std::to_string(access.serial) +
                 " credential=" + access.credential_id + " reason=" + std::string(reason));
        context.connections.close(access.serial, code.code, code.reason);
    }
    return true;
}

// Taking the shared pointer by value keeps the context alive for as long as the coroutine runs.
// The wait comes first, so the first recheck happens one interval after the start.
asio::awaitable<void> watch_access(std::shared_ptr<HostContext> context) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool readable = true;
    for (;;) {
        timer.expires_after(context->access_recheck);
        // as_tuple hands a cancellation back as an error code instead of throwing it out of the
        // coroutine.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // cancelled: the host is shutting down
        const bool now_readable = recheck_access(*context, context->unix_now());
        // Once per change, not every second: granted connections stay while the store is unreadable.
        if (now_readable != readable) {
            log_line(now_readable
                         ? "access_recheck_resumed"
                         : "access_recheck_failed error=credential store unreadable, connections kept");
        }
        readable = now_readable;
    }
}

}  // namespace orvik::host
