/*
 * Turns a page's command into a dispatcher call: the argument text is parsed, dispatched with the
 * window label, and the result written back as JSON text. A failure at any of these steps reaches
 * the page as ok=false with the error's text.
 */
#include "app/page_commands.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"

namespace orvik::app {

PageBridge::Invoke page_commands(commands::Dispatcher& dispatcher) {
    return [&dispatcher](const QString& label, const QString& command, const QString& args,
                         PageBridge::Answer answer) {
        // Bad JSON is answered right here, before the dispatcher sees the command, and the return
        // keeps the answer from being given twice.
        auto parsed = read_json(args.toStdString());
        if (!parsed) {
            answer(false, QString::fromStdString("invalid args for command `" + command.toStdString() +
                                                 "`: " + parsed.error().text()));
            return;
        }
        dispatcher.dispatch(command.toStdString(), *parsed, {label.toStdString()},
                            [answer = std::move(answer)](Result<Json> result) {
                                if (!result) {
                                    answer(false, QString::fromStdString(result.error().text()));
                                    return;
                                }
                                // A result can still fail to serialise; that too is answered, or
                                // the page's call would stay open.
                                auto text = write_json(*result);
                                if (!text) {
                                    answer(false, QString::fromStdString(text.error().text()));
                                    return;
                                }
                                answer(true, QString::fromStdString(*text));
                            });
    };
}

}  // namespace orvik::app
