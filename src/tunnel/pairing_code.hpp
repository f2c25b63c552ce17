#pragma once
// Pairing codes: "OV1." + base64url of {"n": node id hex, "r": relay URLs, "t": access credential}.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "common/error.hpp"
#include "transport/node_id.hpp"

namespace orvik::tunnel {

inline constexpr std::string_view kPairingCodePrefix = "OV1.";
// The authentication exchange frames the credential with a 16-bit length.
inline constexpr std::size_t kMaxCredentialBytes = 65'535;

struct PairingPayload {
    std::string n;               // host node id, 64 hex digits in either case
    std::vector<std::string> r;  // relay URLs as written in the code
    std::string t;               // access credential

    friend bool operator==(const PairingPayload&, const PairingPayload&) = default;
};

// What a connect keeps from a checked payload.
struct PairingTarget {
    transport::NodeId host_node_id{};
    std::string host_node_id_text;             // 64 lowercase hex digits
    std::vector<boost::urls::url> relay_urls;  // the entries that parse, in their order
    std::string credential;
};

// Trims Unicode white space, checks the prefix, decodes base64url and reads the JSON payload.
// Errors: "配对码格式错误(应以 OV1. 开头)", "配对码编码无效" or "配对码内容无效" with a cause that never
// quotes the code's content (positions only), so a cut-short code cannot leak its credential.
Result<PairingPayload> parse_pairing_code(std::string_view text);

// 64 hex digits to the 32 key bytes, checked to be a valid Ed25519 point.
// Errors: "配对码设备标识长度错误"; "invalid digit found in string" for a pair that is not two hex digits;
// "配对码设备标识无效" with the key check's cause.
Result<transport::NodeId> decode_host_node_id(std::string_view n);

// The checks a connect applies after parsing, in order: credential present ("配对码缺少访问凭据段") and
// framable ("配对码访问凭据过长"), node id, then relay URLs (entries that do not parse are dropped).
Result<PairingTarget> check_pairing_payload(const PairingPayload& payload);

// "OV1." + base64url of {"n","r","t"} in that order. Fails only on text that is not valid UTF-8.
Result<std::string> encode_pairing_code(const PairingPayload& payload);

}  // namespace orvik::tunnel
