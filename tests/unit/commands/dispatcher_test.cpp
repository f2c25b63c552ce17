/*
 * Exercises the command dispatcher from registration to reply. A test adds a command with its
 * declared arguments and a sync or async handler, dispatches JSON arguments to it, and collects
 * the single reply in a ReplyBox together with the thread that delivered it. Sync commands and
 * argument errors must answer before dispatch returns, while async commands answer later from the
 * runtime's threads. Failures of several kinds, from unknown names to exceptions in handlers, come
 * back as error replies whose exact text is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/dispatcher.hpp"
#include "common/runtime.hpp"

namespace orvik::commands {
namespace {

using namespace std::chrono_literals;

// The default result is an error, so an Outcome that nobody filled in cannot pass for a success.
struct Outcome {
    Result<Json> result = Error("no reply");
    std::thread::id thread;
};

// Collects one reply and lets the test wait for it.
class ReplyBox {
public:
    // The callback keeps a pointer to this box, so the box must stay alive until the reply has
    // come. It serves one reply only: a second would make set_value throw.
    Reply reply() {
        return [this](Result<Json> result) {
            // Counted before the promise is set, so a thread that has received the result also
            // sees the count.
            ++count_;
            // The thread id is taken inside the callback and therefore names the thread that
            // replies, not the one that waits.
            promise_.set_value({std::move(result), std::this_thread::get_id()});
        };
    }
    // A zero wait only polls; it neither blocks nor takes the result.
    bool ready() const { return future_.wait_for(0s) == std::future_status::ready; }
    // Call it once and after ready: get empties the future, and neither function may use it
    // afterwards.
    Outcome wait() {
        // The limit turns a reply that never comes into a failed check instead of a test run that
        // hangs.
        if (future_.wait_for(10s) != std::future_status::ready) return {Error("timed out"), {}};
        return future_.get();
    }
    int count() const { return count_; }

private:
    std::promise<Outcome> promise_;
    // Must be declared after promise_, because members are initialised in the order of their
    // declaration.
    std::future<Outcome> future_ = promise_.get_future();
    std::atomic<int> count_{0};
};

// A success is wrapped in a marker, so a command that wrongly succeeds fails the text comparison
// and shows what it returned.
std::string error_of(const Result<Json>& r) {
    return r ? "<ok: " + r->dump() + ">" : r.error().text();
}

// Each test gets its own runtime and an empty registry, so command names can be reused from test
// to test.
class DispatcherTest : public ::testing::Test {
protected:
    // Declared before the dispatcher, which takes its executor, and so destroyed after it. Two
    // workers leave one free while the async test blocks the other.
    Runtime runtime_{2};
    Dispatcher dispatcher_{runtime_.executor()};
    CallContext main_{"main"};

    // Sends the call as the main window and waits, so the box on the stack is still there when an
    // async reply arrives.
    Outcome call(std::string_view name, const Json& args) {
        ReplyBox box;
        dispatcher_.dispatch(name, args, main_, box.reply());
        return box.wait();
    }
};

TEST_F(DispatcherTest, SyncCommandRunsOnTheCallerAndRepliesBeforeReturning) {
    std::thread::id handler_thread;
    ASSERT_TRUE(dispatcher_
                    .add({"echo",
                          {{"text", ArgType::String}},
                          SyncHandler([&](const CallContext& context, const Args& args) -> Result<Json> {
                              // Written without a lock: a sync handler runs on the test's own
                              // thread, inside dispatch.
                              handler_thread = std::this_thread::get_id();
                              return Json::array({context.window_label, args.string("text")});
                          })})
                    .ok());
    ReplyBox box;
    dispatcher_.dispatch("echo", {{"text", "hi"}}, CallContext{"remote"}, box.reply());
    // Has to be checked before wait, which would hide a reply that came late.
    ASSERT_TRUE(box.ready()) << "a sync reply arrives before dispatch returns";
    const Outcome out = box.wait();
    EXPECT_EQ(handler_thread, std::this_thread::get_id());
    EXPECT_EQ(out.thread, std::this_thread::get_id());
    ASSERT_TRUE(out.result.ok()) << out.result.error().text();
    EXPECT_EQ(*out.result, Json::array({"remote", "hi"}));
}

TEST_F(DispatcherTest, AsyncCommandRepliesLaterFromARuntimeThread) {
    // The gate decides when the command may finish, so the check that no reply has come yet does
    // not depend on timing.
    std::promise<void> gate;
    // A shared future can be copied into the handler's capture; a plain one can only be moved.
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> started{false};
    ASSERT_TRUE(dispatcher_
                    .add({"slow",
                          {{"port", ArgType::U16}},
                          AsyncHandler([opened, &started](CallContext context,
                                                          Args args) -> boost::asio::awaitable<Result<Json>> {
                              started = true;
                              opened.wait();  // test only: holds one worker until the test has looked
                              // Posting to its own executor suspends the coroutine and resumes it
                              // from the queue, so the reply comes after a real suspension.
                              co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                                         boost::asio::use_awaitable);
                              co_return Json{{"window", context.window_label}, {"port", args.u16("port")}};
                          })})
                    .ok());
    ReplyBox box;
    dispatcher_.dispatch("slow", {{"port", 9000}}, main_, box.reply());
    // The gate is still closed here, so a reply at this point could not have come from a finished
    // handler.
    EXPECT_FALSE(box.ready()) << "dispatch must not wait for an async command";
    gate.set_value();
    const Outcome out = box.wait();
    EXPECT_TRUE(started);
    EXPECT_NE(out.thread, std::this_thread::get_id());
    ASSERT_TRUE(out.result.ok()) << out.result.error().text();
    // Keys appear in the order they were inserted: sorted by name, port would come before window.
    EXPECT_EQ(out.result->dump(), R"({"window":"main","port":9000})");
    EXPECT_EQ(box.count(), 1);
}

// Covers the three places where a handler can throw: directly on the caller's thread, in a
// coroutine, and inside the argument lookup. Each must end in a reply that names the command, and
// none may escape from dispatch or from a worker thread.
TEST_F(DispatcherTest, HandlerExceptionsBecomeErrorReplies) {
    ASSERT_TRUE(dispatcher_
                    .add({"sync_boom", {}, SyncHandler([](const CallContext&, const Args&) -> Result<Json> {
                              throw std::runtime_error("kaboom");
                          })})
                    .ok());
    ASSERT_TRUE(dispatcher_
                    .add({"async_boom",
                          {},
                          AsyncHandler([](CallContext, Args) -> boost::asio::awaitable<Result<Json>> {
                              // After this suspension the exception is thrown on a runtime thread,
                              // where a try block around dispatch could not catch it.
                              co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                                         boost::asio::use_awaitable);
                              throw std::runtime_error("kaboom");
                          })})
                    .ok());
    // Asking for an argument the command never declared is a handler bug, reported the same way.
    ASSERT_TRUE(
        dispatcher_
            .add({"undeclared", {}, SyncHandler([](const CallContext&, const Args& args) -> Result<Json> {
                      // The command declares no arguments, so the lookup itself throws; its
                      // message then follows the usual prefix with the command's name.
                      return Json(args.string("nope"));
                  })})
            .ok());
    EXPECT_EQ(error_of(call("sync_boom", Json::object()).result), "command `sync_boom` failed: kaboom");
    EXPECT_EQ(error_of(call("async_boom", Json::object()).result), "command `async_boom` failed: kaboom");
    EXPECT_EQ(error_of(call("undeclared", Json::object()).result),
              "command `undeclared` failed: argument `nope` is not declared");
}

TEST_F(DispatcherTest, ErrorsReachTheCallerAsTheWholeChain) {
    ASSERT_TRUE(dispatcher_
                    .add({"chain", {}, SyncHandler([](const CallContext&, const Args&) -> Result<Json> {
                              // Each Error wraps its cause. The reply joins them from the
                              // outermost to the innermost with a colon and a space, so the cause
                              // at the bottom still reaches the caller.
                              return Error("创建远程访问窗口失败",
                                           Error("window label taken", Error("os error 5")));
                          })})
                    .ok());
    EXPECT_EQ(error_of(call("chain", Json::object()).result),
              "创建远程访问窗口失败: window label taken: os error 5");
}

TEST_F(DispatcherTest, UnknownNamesAreRefused) {
    ASSERT_TRUE(dispatcher_
                    .add({"known", {}, SyncHandler([](const CallContext&, const Args&) -> Result<Json> {
                              return Json(nullptr);
                          })})
                    .ok());
    // Each of these misses the registered name by a little: letter case, a space at either end, a
    // prefix or a longer name. Lookup must be exact, and the error quotes the name as it was
    // given, spaces included.
    for (const char* name : {"", "Known", "known ", " known", "kno", "known_x", "unknown"}) {
        EXPECT_EQ(error_of(call(name, Json::object()).result), "unknown command `" + std::string(name) + "`");
    }
}

TEST_F(DispatcherTest, BadArgumentsNeverReachTheHandler) {
    // Atomic because the async handler, if it were wrongly started, would count on a runtime
    // thread.
    std::atomic<int> calls{0};
    // The third field marks an argument as optional, so hostNodeId is the only one that must be
    // present. Optional does not mean unchecked: a defaultPort that is given still has to fit its
    // type.
    ASSERT_TRUE(dispatcher_
                    .add({"save",
                          {{"defaultPort", ArgType::U16, true},
                           {"autoOpenRemote", ArgType::Bool, true},
                           {"hostNodeId", ArgType::String}},
                          SyncHandler([&calls](const CallContext&, const Args&) -> Result<Json> {
                              ++calls;
                              return Json(nullptr);
                          })})
                    .ok());
    ASSERT_TRUE(dispatcher_
                    .add({"save_async",
                          {{"defaultPort", ArgType::U16}},
                          AsyncHandler([&calls](CallContext, Args) -> boost::asio::awaitable<Result<Json>> {
                              ++calls;
                              co_return Json(nullptr);
                          })})
                    .ok());
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    // Numbers must be refused, not converted. Cut to 16 bits, 70000 would become 4464 and
    // 18446744073709551615, which is 2^64 - 1, would become 65535, both plausible ports. 9000.0 is
    // refused as well, because it is written as a fraction. Keys match by exact case, so
    // hostnodeid counts as an unknown key and the required one is reported missing. Arrays and
    // objects are named in the message by kind, not printed.
    const Case cases[] = {
        {"save", R"({"defaultPort":70000,"hostNodeId":"a"})",
         "invalid args `defaultPort` for command `save`: expected a 16-bit unsigned integer, got 70000"},
        {"save", R"({"defaultPort":65536,"hostNodeId":"a"})",
         "invalid args `defaultPort` for command `save`: expected a 16-bit unsigned integer, got 65536"},
        {"save", R"({"defaultPort":-1,"hostNodeId":"a"})",
         "invalid args `defaultPort` for command `save`: expected a 16-bit unsigned integer, got -1"},
        {"save", R"({"defaultPort":9000.5,"hostNodeId":"a"})",
         "invalid args `defaultPort` for command `save`: expected a 16-bit unsigned integer, got 9000.5"},
        {"save", R"({"defaultPort":9000.0,"hostNodeId":"a"})",
         "invalid args `defaultPort` for command `save`: expected a 16-bit unsigned integer, got 9000.0"},
        {"save", R"({"defaultPort":"9000","hostNodeId":"a"})",
         "invalid args `defaultPort` for command `save`: expected a 16-bit unsigned integer, got \"9000\""},
        {"save", R"({"defaultPort":18446744073709551615,"hostNodeId":"a"})",
         "invalid args `defaultPort` for command `save`: expected a 16-bit unsigned integer, got "
         "18446744073709551615"},
        {"save", R"({"autoOpenRemote":1,"hostNodeId":"a"})",
         "invalid args `autoOpenRemote` for command `save`: expected a boolean, got 1"},
        {"save", R"({"autoOpenRemote":"true","hostNodeId":"a"})",
         "invalid args `autoOpenRemote` for command `save`: expected a boolean, got \"true\""},
        {"save", R"({})", "invalid args `hostNodeId` for command `save`: missing required key"},
        {"save", R"({"hostnodeid":"a"})",
         "invalid args `hostNodeId` for command `save`: missing required key"},
        {"save", R"({"hostNodeId":null})",
         "invalid args `hostNodeId` for command `save`: expected a string, got null"},
        {"save", R"({"hostNodeId":42})",
         "invalid args `hostNodeId` for command `save`: expected a string, got 42"},
        {"save", R"({"hostNodeId":["a"]})",
         "invalid args `hostNodeId` for command `save`: expected a string, got an array"},
        {"save", R"({"hostNodeId":{"a":1}})",
         "invalid args `hostNodeId` for command `save`: expected a string, got an object"},
        {"save", R"([])", "invalid args for command `save`: expected a JSON object, got an array"},
        {"save", R"(null)", "invalid args for command `save`: expected a JSON object, got null"},
        {"save", R"("a")", "invalid args for command `save`: expected a JSON object, got \"a\""},
        {"save_async", R"({})", "invalid args `defaultPort` for command `save_async`: missing required key"},
        {"save_async", R"({"defaultPort":true})",
         "invalid args `defaultPort` for command `save_async`: expected a 16-bit unsigned integer, got true"},
    };
    for (const auto& c : cases) {
        auto args = read_json(c.args);
        // Each text is valid JSON, so the errors compared below come from the dispatcher and not
        // from the parser.
        ASSERT_TRUE(args.ok()) << c.args;
        ReplyBox box;
        dispatcher_.dispatch(c.name, *args, main_, box.reply());
        // This holds for save_async too: its arguments are checked on the caller's thread before a
        // coroutine is involved.
        EXPECT_TRUE(box.ready()) << "argument errors are answered at once: " << c.args;
        EXPECT_EQ(error_of(box.wait().result), c.error) << c.args;
    }
    // Checked after the whole table, so a single call that slipped through in one of the rows
    // would show.
    EXPECT_EQ(calls, 0);
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeMissingOrNullAndExtraKeysAreIgnored) {
    // A plain vector is enough, since the sync handler fills it on the test's own thread.
    std::vector<Json> seen;
    ASSERT_TRUE(dispatcher_
                    .add({"prefs",
                          {{"defaultPort", ArgType::U16, true},
                           {"ipv4Only", ArgType::Bool, true},
                           {"name", ArgType::String, true}},
                          SyncHandler([&seen](const CallContext&, const Args& args) -> Result<Json> {
                              // Turns an absent optional into null, so each call leaves one
                              // comparable row.
                              seen.push_back(Json::array({json_or_null(args.optional_u16("defaultPort")),
                                                          json_or_null(args.optional_bool("ipv4Only")),
                                                          json_or_null(args.optional_string("name"))}));
                              return Json(nullptr);
                          })})
                    .ok());
    // The third input guards against taking 0, false or an empty text for a missing value; the
    // fourth uses 65535, the largest port that fits.
    const char* inputs[] = {
        R"({})",
        R"({"defaultPort":null,"ipv4Only":null,"name":null})",
        R"({"defaultPort":0,"ipv4Only":false,"name":"","extra":[1,2]})",
        R"({"defaultPort":65535,"ipv4Only":true,"name":"名"})",
    };
    // The calls run in order, so seen[i] below belongs to inputs[i].
    for (const char* input : inputs) ASSERT_TRUE(call("prefs", *read_json(input)).result.ok()) << input;
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].dump(), "[null,null,null]");
    EXPECT_EQ(seen[1].dump(), "[null,null,null]");
    EXPECT_EQ(seen[2].dump(), R"([0,false,""])");
    EXPECT_EQ(seen[3].dump(), R"([65535,true,"名"])");
}

TEST_F(DispatcherTest, RegistryRefusesTakenNamesAndEmptyHandlers) {
    auto handler = SyncHandler([](const CallContext&, const Args&) -> Result<Json> { return Json(1); });
    // b goes in before a, so the sorted result of names cannot be mere insertion order.
    ASSERT_TRUE(dispatcher_.add({"b", {}, handler}).ok());
    ASSERT_TRUE(dispatcher_.add({"a", {}, handler}).ok());
    // The second a differs in kind and in answer: had it replaced the first, the call at the end
    // would return 2 instead of 1.
    auto again =
        dispatcher_.add({"a", {}, AsyncHandler([](CallContext, Args) -> boost::asio::awaitable<Result<Json>> {
                             co_return Json(2);
                         })});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "command `a` is already registered");
    // An empty handler is refused on registration, not when the command is first called. The names
    // checked next show that c left no entry behind.
    EXPECT_EQ(dispatcher_.add({"c", {}, SyncHandler{}}).error().text(), "command `c` has no handler");
    EXPECT_EQ(dispatcher_.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*call("a", Json::object()).result, 1) << "the first registration stays";
}

}  // namespace
}  // namespace orvik::commands
