#pragma once
// How the public awaitables reach the endpoint's strand and come back.
//
// An operation is started on the strand with a PendingOp holding the caller's completion handler.
// Completing it posts the handler to the caller's own executor. A cancellation request (from the
// caller's cancellation slot, on the caller's thread) is forwarded to the strand, where the
// operation's cancel function runs only if the operation is still pending.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik::transport::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// Hands `value` to a completion handler on the caller's own executor when that is an ordinary one
// (a coroutine's): a caller on the endpoint's strand is then resumed there without a trip through
// the io_context's queue, and so without waking another thread. Otherwise via `fallback`.
template <class T>
void post_to_caller(asio::any_completion_handler<void(T)> handler, T value,
                    const asio::any_io_executor& fallback) {
    const auto ex = asio::get_associated_executor(handler, fallback);
    if (const auto* caller = ex.template target<asio::any_io_executor>()) {
        const asio::any_io_executor target = *caller;
        asio::post(target, asio::append(std::move(handler), std::move(value)));
        return;
    }
    asio::post(fallback, asio::append(std::move(handler), std::move(value)));
}

// Where a pending operation's cancel function lives; touched on the strand only.
struct CancelHook {
    std::function<void()> fn;
};

template <class T>
class PendingOp {
public:
    using Handler = asio::any_completion_handler<void(T)>;

    PendingOp() = default;
    PendingOp(PendingOp&&) = default;
    // any_completion_handler's move assignment recurses forever in Boost 1.81; swap instead.
    PendingOp& operator=(PendingOp&& other) noexcept {
        Handler tmp(std::move(other.handler_));
        handler_.swap(tmp);
        hook_ = std::move(other.hook_);
        work_ = std::move(other.work_);
        io_ = std::move(other.io_);
        return *this;
    }

    bool active() const { return static_cast<bool>(handler_); }

    // Drops the handler without calling it: only while the io_context shuts down, as Asio does
    // with the operations it still holds then.
    void abandon() {
        Handler gone;
        handler_.swap(gone);
        hook_.reset();
        work_ = asio::any_completion_executor();
    }

    void arm(Handler handler, std::shared_ptr<CancelHook> hook, const Strand& strand) {
        // Keeps the caller's executor busy while the operation is pending.
        work_ = asio::prefer(asio::get_associated_executor(handler, strand.get_inner_executor()),
                             asio::execution::outstanding_work.tracked);
        io_ = strand.get_inner_executor();
        handler_.swap(handler);
        hook_ = std::move(hook);
    }

    // Sets what a cancellation request does while this operation is pending.
    void on_cancel(std::function<void()> fn) {
        if (hook_) hook_->fn = std::move(fn);
    }

    void complete(T value) {
        if (!handler_) return;
        if (hook_) hook_->fn = nullptr;
        hook_.reset();
        auto handler = std::move(handler_);
        handler_ = nullptr;
        post_to_caller(std::move(handler), std::move(value), io_);
        work_ = asio::any_completion_executor();
    }

private:
    Handler handler_;
    std::shared_ptr<CancelHook> hook_;
    asio::any_completion_executor work_;
    asio::any_io_executor io_;
};

// Forwards a cancellation request from the caller's thread to the strand.
struct ForwardCancel {
    Strand strand;
    std::shared_ptr<CancelHook> hook;
    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(strand, [hook = hook] {
            if (hook->fn) {
                auto fn = std::move(hook->fn);
                hook->fn = nullptr;
                fn();
            }
        });
    }
};

// Runs start(handler, hook) on the strand; start either completes at once or keeps the handler
// in a PendingOp armed with the hook. A plain function, not a coroutine: GCC 12 mishandles lambda
// captures of coroutine parameters, so nothing here captures from a coroutine frame.
template <class T, class Start>
asio::awaitable<T> on_strand(Strand strand, Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [strand](auto handler, Start start) mutable {
            // Type-erase first: any_completion_handler installs its own handler in the caller's
            // slot and offers a slot of its own, which is where ours must go.
            typename PendingOp<T>::Handler h(std::move(handler));
            auto hook = std::make_shared<CancelHook>();
            auto slot = h.get_cancellation_slot();
            if (slot.is_connected()) slot.template emplace<ForwardCancel>(ForwardCancel{strand, hook});
            asio::dispatch(strand, [start = std::move(start), h = std::move(h), hook]() mutable {
                start(std::move(h), std::move(hook));
            });
        },
        asio::use_awaitable, std::move(start));
}

// An awaitable that yields `value` at once.
template <class T>
asio::awaitable<T> ready(T value) {
    co_return value;
}

// Completes a handler at once (from the strand) on the caller's executor.
template <class T>
void complete_now(asio::any_completion_handler<void(T)> handler, T value, const Strand& strand) {
    post_to_caller(std::move(handler), std::move(value), strand.get_inner_executor());
}

}  // namespace orvik::transport::detail
