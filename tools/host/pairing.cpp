/*
 * Builds the texts that let a viewer connect: a compact JSON object, encoded as base64url behind a
 * version prefix, and a link that carries it as a query parameter. Both contain the credential, so
 * they need the same care as the credential itself.
 */
#include "host/pairing.hpp"

#include "common/base64url.hpp"
#include "common/json.hpp"

namespace orvik::host {

Result<std::string> make_pairing_code(std::string_view node_id_hex, const std::vector<std::string>& relays,
                                      std::string_view credential) {
    Json payload = Json::object();
    payload["n"] = std::string(node_id_hex);
    payload["r"] = relays;
    payload["t"] = std::string(credential);
    auto text = write_json(payload);
    if (!text) return std::move(text).error().context("cannot write the pairing code");
    return "OV1." + base64url_encode(*text);
}

std::string make_invite_link(std::string_view pairing_code, const std::optional<std::string>& name) {
    // The code's own characters are all unreserved, so a code from make_pairing_code passes
    // through unchanged.
    std::string link = "orvik-viewer://connect?c=" + percent_encode(pairing_code);
    // An empty name counts as none. The name "Lab 1" adds "&n=Lab%201".
    if (name && !name->empty()) link += "&n=" + percent_encode(*name);
    return link;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // A plain char may be negative for bytes from 0x80 up, which would break the table index
        // below. Text is encoded byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes
        // %C3%A9.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace orvik::host
