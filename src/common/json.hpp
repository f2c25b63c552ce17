#pragma once
// JSON with keys kept in insertion order; strict reading.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace orvik {

using Json = nlohmann::ordered_json;

// One JSON value followed by nothing but JSON white space. Refuses a repeated key in any object,
// a byte order mark and invalid UTF-8. The error text is the reader's description of the fault.
Result<Json> read_json(std::string_view text);

// Compact when indent < 0, else pretty with that many spaces per level. Non-ASCII stays as is.
// Fails only on strings that are not valid UTF-8.
Result<std::string> write_json(const Json& value, int indent = -1);

// A string literal for a script: JSON's, which JavaScript reads the same. "" (the empty literal)
// should the text not be valid UTF-8, so nothing unchecked reaches a page.
std::string js_string_literal(std::string_view text);

template <class T>
Json json_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace orvik
