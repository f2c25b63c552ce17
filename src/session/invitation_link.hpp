#pragma once
// Invitation links: orvik-viewer://connect?c=<pairing code>[&n=<display name>]. Pure parsing, apart
// from the handling that connects, so the fuzzers need none of the network code.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orvik::session {

struct Invitation {
    std::string pairing_code;
    std::optional<std::string> display_name;  // trimmed, at most 64 characters
};

// The error's message is the text shown to the user.
Result<Invitation> parse_invitation_link(std::string_view link);

// The user message for a failed invitation connect.
std::string invitation_failure_message(const Error& error);

}  // namespace orvik::session
