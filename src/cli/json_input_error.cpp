/*
 * Reduces a JSON reader's message to the caller's label and the position digits, so that quoted
 * input is left out.
 */
#include "cli/json_input_error.hpp"

#include <regex>
#include <string>

namespace orvik::cli {

Error json_input_error(std::string_view what, const Error& reader_error) {
    std::string text = std::string(what) + ": not valid JSON";
    static const std::regex kPosition("line ([0-9]{1,9}), column ([0-9]{1,9})");
    const std::string reader_text = reader_error.message();
    // Without a match the error simply ends after "not valid JSON".
    if (std::smatch position; std::regex_search(reader_text, position, kPosition))
        text += " (line " + position[1].str() + ", column " + position[2].str() + ")";
    return Error(std::move(text));
}

}  // namespace orvik::cli
