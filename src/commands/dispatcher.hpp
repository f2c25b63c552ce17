#pragma once
// The one registry of page commands: name -> handler, with argument checking before the handler runs.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/json.hpp"

namespace orvik::commands {

enum class ArgType { String, Bool, U16 };

struct Param {
    std::string name;  // camelCase JSON key
    ArgType type;
    bool optional = false;  // optional: may be missing or null
};

// Arguments after the dispatcher checked them against the command's parameter list.
// Accessors for a name not in that list are a programming error (they throw std::logic_error).
class Args {
public:
    explicit Args(Json checked) : values_(std::move(checked)) {}
    std::string string(std::string_view name) const;
    bool boolean(std::string_view name) const;
    std::uint16_t u16(std::string_view name) const;
    std::optional<std::string> optional_string(std::string_view name) const;
    std::optional<bool> optional_bool(std::string_view name) const;
    std::optional<std::uint16_t> optional_u16(std::string_view name) const;

private:
    Json values_;
};

// What the front end says about the call besides its arguments.
struct CallContext {
    std::string window_label;  // "main" or "remote"
};

using SyncHandler = std::function<Result<Json>(const CallContext&, const Args&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Result<Json>>(CallContext, Args)>;

struct Command {
    std::string name;  // snake_case
    std::vector<Param> params;
    std::variant<SyncHandler, AsyncHandler> handler;
};

// Receives the result of one call, exactly once. For async commands it runs on a runtime thread.
using Reply = std::function<void(Result<Json>)>;

// The result of a command that returns no value: null, or the error.
inline Result<Json> null_or_error(Status status) {
    if (!status.ok()) return std::move(status).error();
    return Json(nullptr);
}

class Dispatcher {
public:
    explicit Dispatcher(boost::asio::any_io_executor runtime);

    // Registers a command; refuses a name that is already taken.
    Status add(Command command);
    // Registers a table of commands, stopping at the first refusal.
    Status add_all(std::span<const Command> commands);

    // Sync commands run on the calling thread and reply before this returns; async ones are started
    // on the runtime and reply when they finish. Unknown names and bad arguments are answered with
    // the bridge's own error text and never reach a handler.
    void dispatch(std::string_view name, const Json& args, const CallContext& context, Reply reply);

    std::vector<std::string> names() const;

private:
    boost::asio::any_io_executor runtime_;
    std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace orvik::commands
