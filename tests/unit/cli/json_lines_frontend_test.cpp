// The JSON-lines front end with async commands: every answer is a whole line and none is lost at EOF.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/json_line_event_sink.hpp"
#include "cli/json_lines_frontend.hpp"
#include "common/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_fds.hpp"

namespace orvik::cli {
namespace {

// Flushes first so that buffered output is in the file, then reads from the start. The stream is
// left at its end, so it must be open for both reading and writing.
std::string read_all(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
    return out;
}

// Sends 200 commands that finish at different times on two threads, with an event from each mixed
// into the same stream, then takes the output apart line by line.
TEST(JsonLinesFrontend, WaitsForAsyncAnswersAtEndOfInput) {
    // Not std::tmpfile: the Windows C runtime makes it in the drive's root folder.
    test::TempDir dir;
    // Opened for update because read_all later reads back through the same stream.
    std::FILE* file = test::fd_stream(test::open_new_file(dir.path() / "out"), "w+b");
    ASSERT_NE(file, nullptr);
    {
        // The inner block destroys the dispatcher, the runtime, the sink and this output, in that
        // order, before the file is closed.
        LineOutput out(file);
        JsonLineEventSink events(out);
        Runtime runtime(2);
        commands::Dispatcher dispatcher(runtime.executor());
        ASSERT_TRUE(
            dispatcher
                .add({"later",
                      {{"ms", commands::ArgType::U16}},
                      commands::AsyncHandler([&events](commands::CallContext context, commands::Args args)
                                                 -> boost::asio::awaitable<Result<Json>> {
                          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                          // Waiting on a timer frees the worker thread, so two threads can have
                          // many commands pending at once.
                          timer.expires_after(std::chrono::milliseconds(args.u16("ms")));
                          co_await timer.async_wait(boost::asio::use_awaitable);
                          (void)events.emit("later-done", args.u16("ms"));
                          // The answer carries the window label, which shows below that requests
                          // read by the front end run as the main window.
                          co_return Json(context.window_label);
                      })})
                .ok());

        constexpr int kRequests = 200;
        std::ostringstream input;
        for (int i = 0; i < kRequests; ++i) {
            // Delays run from 0 to 60 ms and start over every seven requests, so answers overtake
            // each other: id 6 waits 60 ms while id 7 waits none. One after another, the waits
            // would add up to 5.94 seconds.
            input << R"({"id":)" << i << R"(,"cmd":"later","args":{"ms":)" << (i % 7) * 10 << "}}\n";
        }
        std::istringstream in(input.str());
        // The input ends while commands can still be waiting on their timers, so run has to hold
        // on until the last of them has answered.
        EXPECT_EQ(JsonLinesFrontend(dispatcher, out).run(in), 0);

        // Everything is written by the time run returns; nothing more comes afterwards.
        const std::string text = read_all(file);
        std::set<int> answered;
        int events_seen = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            auto json = read_json(line);
            ASSERT_TRUE(json.ok()) << "torn or mixed line: " << line;
            // Events share the stream with the answers but have no id, so they are counted apart.
            if (json->contains("event")) {
                ++events_seen;
                continue;
            }
            EXPECT_EQ((*json)["ok"], true) << line;
            EXPECT_EQ((*json)["result"], "main") << line;
            // insert reports false for an id already seen, which catches a request answered twice.
            EXPECT_TRUE(answered.insert((*json)["id"].get<int>()).second) << line;
        }
        // Ids are unique in the set, so 200 entries mean that no answer was lost.
        EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
        EXPECT_EQ(events_seen, kRequests);
    }
    std::fclose(file);
}

}  // namespace
}  // namespace orvik::cli
