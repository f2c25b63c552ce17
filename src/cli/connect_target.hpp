#pragma once
// What the command line accepts as a connect target: an invitation link, or text holding a pairing code.

#include <string>
#include <string_view>

namespace orvik::cli {

// An invitation link (its scheme in any case) or a pairing code ("OV1." after white space).
bool is_connect_target(std::string_view argument);

// Whether the target is an invitation link rather than a pairing code.
bool is_invitation_link(std::string_view target);

// The pairing code in pasted text, as the main page finds it: the first "OV1." followed by one or
// more of A-Z a-z 0-9 "_" "-"; without one, the text trimmed of white space.
std::string extract_pairing_code(std::string_view text);

}  // namespace orvik::cli
