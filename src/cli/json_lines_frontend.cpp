/*
 * Reads requests line by line, passes them to the dispatcher and writes an answer for each.
 * Answers may come from other threads and out of order, so the id ties them to their requests.
 * pending_ counts commands handed over but not finished, and run() waits for zero because the
 * callbacks use this object.
 */
#include "cli/json_lines_frontend.hpp"

#include <string>

#include "cli/json_input_error.hpp"
#include "common/text.hpp"
#include "common/window_labels.hpp"

namespace orvik::cli {
namespace {

const commands::CallContext kMainWindow{kMainWindowLabel};

}  // namespace

int JsonLinesFrontend::run(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        // std::getline splits at "\n" only, so input with CRLF line ends leaves a "\r" behind.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (trim_unicode_whitespace(line).empty()) continue;
        handle_line(line);
    }
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
    return 0;
}

void JsonLinesFrontend::handle_line(std::string_view line) {
    auto request = read_json(line);
    if (!request) return answer(nullptr, json_input_error("invalid request", request.error()));
    if (!request->is_object()) return answer(nullptr, Error("invalid request: expected a JSON object"));

    const auto id_it = request->find("id");
    const Json id = id_it == request->end() ? Json(nullptr) : *id_it;
    const auto cmd = request->find("cmd");
    if (cmd == request->end() || !cmd->is_string()) {
        return answer(id, Error("invalid request: \"cmd\" must be a string"));
    }
    const auto args_it = request->find("args");
    const Json args = args_it == request->end() ? Json::object() : *args_it;

    {
        // Counted before dispatch() because the callback may run before it returns. The lock is
        // released first, as the callback takes mutex_ itself.
        std::lock_guard lock(mutex_);
        ++pending_;
    }
    dispatcher_.dispatch(cmd->get<std::string>(), args, kMainWindow, [this, id](Result<Json> result) {
        answer(id, result);
        if (after_answer_) after_answer_();
        // The count drops after the answer and the hook, so run() cannot return while either is
        // still at work. Notifying under the lock keeps idle_ alive until notify_all() is done.
        std::lock_guard lock(mutex_);
        if (--pending_ == 0) idle_.notify_all();
    });
}

void JsonLinesFrontend::answer(const Json& id, const Result<Json>& result) {
    Json line = Json::object();
    line["id"] = id;
    line["ok"] = result.ok();
    if (result) {
        line["result"] = *result;
    } else {
        line["error"] = result.error().text();
    }
    auto text = write_json(line);
    if (!text) {
        // Only text that is not UTF-8 gets here; the caller still gets an answer for its id.
        Json failed = Json::object();
        failed["id"] = id;
        failed["ok"] = false;
        failed["error"] = "cannot write the answer: " + text.error().text();
        text = write_json(failed);
        // The id is part of the failed line too; if that cannot be written either, this fixed text
        // goes out.
        if (!text) text = std::string(R"({"id":null,"ok":false,"error":"cannot write the answer"})");
    }
    out_.write_line(*text);
}

}  // namespace orvik::cli
