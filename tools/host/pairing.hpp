#pragma once
// The texts a host hands out: the pairing code and the invitation link that carries it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace orvik::host {

// "OV1." + base64url (no padding) of {"n": node id hex, "r": relay URLs, "t": credential}, keys in
// that order. Fails only on text that is not valid UTF-8.
Result<std::string> make_pairing_code(std::string_view node_id_hex, const std::vector<std::string>& relays,
                                      std::string_view credential);

// "orvik-viewer://connect?c=<code>" with "&n=<name>" when a name is given, both percent-encoded.
std::string make_invite_link(std::string_view pairing_code, const std::optional<std::string>& name);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (upper-case hex digits).
std::string percent_encode(std::string_view text);

}  // namespace orvik::host
