/*
 * Keeps the command registry and carries each call from raw JSON to a reply. A call is looked up
 * by name, its arguments are checked and copied into an Args, and the handler then runs either on
 * the calling thread or as a coroutine on the runtime executor. Unknown names, bad arguments and
 * exceptions from handlers all come back as an Error through the same reply. Registration has to
 * come before dispatching, since the map has no lock.
 */
#include "commands/dispatcher.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace orvik::commands {
namespace {

// Looks up a checked value; asking for an undeclared name is a bug in the handler.
const Json& checked_value(const Json& values, std::string_view name) {
    const auto it = values.find(std::string(name));
    if (it == values.end()) throw std::logic_error("argument `" + std::string(name) + "` is not declared");
    return *it;
}

// Null in the checked values stands for an absent optional parameter, so reading one through a
// required accessor is reported as a mistake in the handler instead of failing inside the JSON
// conversion.
const Json& required_value(const Json& values, std::string_view name) {
    const Json& value = checked_value(values, name);
    if (value.is_null()) throw std::logic_error("argument `" + std::string(name) + "` is optional");
    return value;
}

const char* expected_text(ArgType type) {
    switch (type) {
        case ArgType::String:
            return "a string";
        case ArgType::Bool:
            return "a boolean";
        case ArgType::U16:
            return "a 16-bit unsigned integer";
    }
    return "a value";
}

// The offending value as the page sent it, or its kind for containers.
std::string describe(const Json& value) {
    // Containers are named by kind only, which keeps a large object or array out of the error
    // text. Scalars are written as JSON, so a string appears with its quotes.
    if (value.is_object()) return "an object";
    if (value.is_array()) return "an array";
    auto text = write_json(value);
    return text ? *text : std::string(value.type_name());
}

bool matches(ArgType type, const Json& value) {
    switch (type) {
        case ArgType::String:
            return value.is_string();
        case ArgType::Bool:
            return value.is_boolean();
        case ArgType::U16:
            // Whole numbers only: 9000.0 and -1 are refused like 70000.
            if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 0xFFFF;
            // A whole number may also be stored as signed. The lower bound is tested here because
            // -1 is an integer too, and the upper bound keeps the later conversion to 16 bits from
            // cutting off high bits.
            return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                   value.get<std::int64_t>() <= 0xFFFF;
    }
    return false;
}

// Builds a new object holding exactly the declared parameters: undeclared keys are dropped and the
// first bad one ends the check. For save_viewer_preferences with {"defaultPort": 70000}, matches
// refuses the value and the error ends in "expected a 16-bit unsigned integer, got 70000".
Result<Json> check_args(const Command& command, const Json& args) {
    if (!args.is_object()) {
        return Error("invalid args for command `" + command.name + "`: expected a JSON object, got " +
                     describe(args));
    }
    Json checked = Json::object();
    for (const Param& param : command.params) {
        const auto it = args.find(param.name);
        const bool absent = it == args.end() || it->is_null();
        if (absent && param.optional) {
            // The null entry has to be stored: the optional accessors turn it into nullopt, while
            // a key missing from the checked values would make them throw.
            checked[param.name] = nullptr;
            continue;
        }
        const std::string prefix = "invalid args `" + param.name + "` for command `" + command.name + "`: ";
        // Only a key that is not there counts as missing. A required key sent as null goes on to
        // the type check and is answered with "got null".
        if (it == args.end()) return Error(prefix + "missing required key");
        if (!matches(param.type, *it)) {
            return Error(prefix + "expected " + expected_text(param.type) + ", got " + describe(*it));
        }
        checked[param.name] = *it;
    }
    return checked;
}

// Rethrows the stored exception to get at its text. Something not derived from std::exception
// keeps the "unknown exception" wording.
Error handler_failure(const std::string& name, std::exception_ptr failure) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    return Error("command `" + name + "` failed: " + what);
}

Result<Json> run_sync(const SyncHandler& handler, const std::string& name, const CallContext& context,
                      const Args& args) {
    try {
        return handler(context, args);
    } catch (...) {
        return handler_failure(name, std::current_exception());
    }
}

// Takes the handler by value so its captures live in this frame, not in the registry.
boost::asio::awaitable<void> run_async(AsyncHandler handler, std::string name, CallContext context, Args args,
                                       Reply reply) {
    // The catch only records the failure, and the reply is made after the try block. If reply ran
    // inside it, an exception thrown by reply would be taken for the handler's and answered a
    // second time.
    std::exception_ptr failure;
    std::optional<Result<Json>> result;
    try {
        result.emplace(co_await handler(std::move(context), std::move(args)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) result.emplace(handler_failure(name, failure));
    reply(std::move(*result));
}

}  // namespace

std::string Args::string(std::string_view name) const {
    return required_value(values_, name).get<std::string>();
}

bool Args::boolean(std::string_view name) const {
    return required_value(values_, name).get<bool>();
}

std::uint16_t Args::u16(std::string_view name) const {
    // Cannot truncate: matches let through only 0 to 65535.
    return required_value(values_, name).get<std::uint16_t>();
}

// A key the page left out and one it sent as null both give nullopt, because check_args stores
// null for either.
std::optional<std::string> Args::optional_string(std::string_view name) const {
    const Json& value = checked_value(values_, name);
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<bool> Args::optional_bool(std::string_view name) const {
    const Json& value = checked_value(values_, name);
    if (value.is_null()) return std::nullopt;
    return value.get<bool>();
}

std::optional<std::uint16_t> Args::optional_u16(std::string_view name) const {
    const Json& value = checked_value(values_, name);
    if (value.is_null()) return std::nullopt;
    return value.get<std::uint16_t>();
}

Dispatcher::Dispatcher(boost::asio::any_io_executor runtime) : runtime_(std::move(runtime)) {}

// Commands ahead of the refused one stay registered; nothing is rolled back.
Status Dispatcher::add_all(std::span<const Command> commands) {
    for (const Command& command : commands) {
        if (auto added = add(command); !added) return added;
    }
    return ok_status();
}

Status Dispatcher::add(Command command) {
    // A std::function can be empty, and calling it would throw. Testing whichever alternative the
    // variant holds turns that into a refusal at registration.
    const bool has_handler =
        std::visit([](const auto& handler) { return static_cast<bool>(handler); }, command.handler);
    if (!has_handler) return Error("command `" + command.name + "` has no handler");
    if (commands_.contains(command.name))
        return Error("command `" + command.name + "` is already registered");
    // The key is a separate copy because the stored command keeps its own name, which dispatch
    // uses in error texts.
    std::string name = command.name;
    commands_.emplace(std::move(name), std::move(command));
    return ok_status();
}

void Dispatcher::dispatch(std::string_view name, const Json& args, const CallContext& context, Reply reply) {
    // The map's transparent comparison lets the string_view be looked up without building a
    // string.
    const auto it = commands_.find(name);
    if (it == commands_.end()) {
        reply(Error("unknown command `" + std::string(name) + "`"));
        return;
    }
    const Command& command = it->second;
    auto checked = check_args(command, args);
    if (!checked) {
        reply(std::move(checked).error());
        return;
    }
    Args checked_args(std::move(*checked));

    if (const auto* sync = std::get_if<SyncHandler>(&command.handler)) {
        reply(run_sync(*sync, command.name, context, checked_args));
        return;
    }
    // The coroutine may outlive this call, so it gets its own copies of the handler, name and
    // context, and takes over the arguments and the reply. Detached discards the coroutine's
    // outcome, which is why run_async has to deliver failures through reply as well.
    boost::asio::co_spawn(runtime_,
                          run_async(std::get<AsyncHandler>(command.handler), command.name, context,
                                    std::move(checked_args), std::move(reply)),
                          boost::asio::detached);
}

// Names come out in sorted order, as the map keeps its keys.
std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& entry : commands_) out.push_back(entry.first);
    return out;
}

}  // namespace orvik::commands
