/*
 * Wraps nlohmann's parser and serializer so that their failures come back as Error values rather
 * than exceptions. read_json puts its own checks before and during the parse, and
 * js_string_literal builds on write_json, turning a failed write into an empty literal.
 */
#include "common/json.hpp"

#include <set>
#include <vector>

namespace orvik {
namespace {

struct DuplicateKey {
    std::string key;
};

}  // namespace

Result<Json> read_json(std::string_view text) {
    // nlohmann skips a leading BOM silently; a BOM is not JSON, so refuse it.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return Error("unexpected byte order mark at the start of the text");
    }
    // nlohmann lets the last of two equal keys win; track the keys of every open object instead.
    std::vector<std::set<std::string>> open_objects;
    // The vector acts as a stack with one key set per open object: {"a":{"a":1}} passes because
    // the two names sit in different sets, while {"a":1,"a":2} fails at the second insert.
    auto callback = [&open_objects](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
                    // Returning false from the callback would only discard the value, so throwing
                    // is what ends the parse. DuplicateKey does not derive from Json::exception
                    // and therefore needs its own handler below.
                    throw DuplicateKey{parsed.get<std::string>()};
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const DuplicateKey& dup) {
        return Error("duplicate key \"" + dup.key + "\"");
    } catch (const Json::exception& e) {
        return Error(e.what());
    }
}

Result<std::string> write_json(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return Error(e.what());
    }
}

std::string js_string_literal(std::string_view text) {
    auto written = write_json(Json(std::string(text)));
    return written.ok() ? std::move(written).value() : std::string("\"\"");
}

}  // namespace orvik
