/*
 * Turns pairing code text into the values a connect needs, and a payload back into text. Reading
 * happens in two stages: parse_pairing_code settles prefix, encoding, JSON and field types, and
 * check_pairing_payload then judges the values and builds the PairingTarget. A payload that parsed
 * may therefore still hold an empty credential or an unusable node id. Failures of either stage
 * carry the invalid_pairing_code kind, some with a nested cause.
 */
#include "tunnel/pairing_code.hpp"

#include <sodium.h>

#include <algorithm>

#include <boost/url/parse.hpp>

#include "common/base64url.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace orvik::tunnel {
namespace {

const char* type_name(const Json& value) {
    return value.type_name();
}

// Typed fields of the payload object; the message is the cause under "配对码内容无效".
Result<PairingPayload> payload_from_json(const Json& json) {
    if (!json.is_object()) return Error(std::string("expected a JSON object, got ") + type_name(json));
    // Sets `out` only on success. Its errors name the key and the JSON type found, not the value,
    // so a credential of the wrong type is not quoted.
    auto string_field = [&json](const char* key, std::string& out) -> Status {
        const auto it = json.find(key);
        if (it == json.end()) return Error(std::string("missing key \"") + key + "\"");
        if (!it->is_string()) {
            return Error(std::string("key \"") + key + "\" must be a string, got " + type_name(*it));
        }
        out = it->get<std::string>();
        return ok_status();
    };

    PairingPayload payload;
    if (auto s = string_field("n", payload.n); !s) return std::move(s).error();

    const auto r = json.find("r");
    if (r == json.end()) return Error("missing key \"r\"");
    if (!r->is_array())
        return Error(std::string("key \"r\" must be an array of strings, got ") + type_name(*r));
    // An empty array passes. One entry that is not a string fails the whole payload, whereas a
    // string that is no URL is dropped later, in check_pairing_payload.
    for (std::size_t i = 0; i < r->size(); ++i) {
        const Json& entry = (*r)[i];
        if (!entry.is_string()) {
            return Error("entry " + std::to_string(i) + " of key \"r\" must be a string, got " +
                         type_name(entry));
        }
        payload.r.push_back(entry.get<std::string>());
    }

    if (auto s = string_field("t", payload.t); !s) return std::move(s).error();
    return payload;
}

// The JSON library's own texts quote what it read last, which in a pairing code is often the
// credential; the cause names a position instead. Our reader's texts (duplicate key, byte order mark)
// quote no value and are kept.
Error json_fault(std::string_view json_text, Error reader_error) {
    // Parses the text a second time just to get the exception's byte position. If this parse
    // succeeds, the fault was one that only read_json reports, and its error is returned below.
    try {
        const Json parsed = Json::parse(json_text.begin(), json_text.end());
    } catch (const Json::parse_error& e) {
        // The library counts bytes from 1 and reports the end of input as one past the last: byte
        // 11 for a text of 10 bytes.
        if (e.byte > json_text.size()) return Error("the text ends too early; the code may be cut short");
        return Error("not valid JSON at byte " + std::to_string(e.byte));
    } catch (const Json::exception&) {
        return Error("not valid JSON");
    }
    return reader_error;
}

bool sodium_ready() {
    // The static runs sodium_init once, even with concurrent callers. It returns 0 on first use, 1
    // if already initialised and -1 on failure; a failure is remembered for the life of the
    // process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<PairingPayload> parse_pairing_code(std::string_view text) {
    const std::string_view code = trim_unicode_whitespace(text);
    if (code.size() < kPairingCodePrefix.size() ||
        code.substr(0, kPairingCodePrefix.size()) != kPairingCodePrefix) {
        return Error(ErrorKind::invalid_pairing_code, "配对码格式错误(应以 OV1. 开头)");
    }
    auto bytes = base64url_decode(code.substr(kPairingCodePrefix.size()));
    if (!bytes) return Error(ErrorKind::invalid_pairing_code, "配对码编码无效", std::move(bytes).error());

    // A view into `bytes`, which must stay alive until json_fault has read the text again.
    const std::string_view json_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto json = read_json(json_text);
    if (!json)
        return Error(ErrorKind::invalid_pairing_code, "配对码内容无效",
                     json_fault(json_text, std::move(json).error()));
    auto payload = payload_from_json(*json);
    if (!payload) return Error(ErrorKind::invalid_pairing_code, "配对码内容无效", std::move(payload).error());
    return payload;
}

Result<transport::NodeId> decode_host_node_id(std::string_view n) {
    transport::NodeId key{};
    // Fixing the length first means the copy below fills the key exactly: 64 digits give 32 bytes.
    if (n.size() != key.size() * 2) return Error(ErrorKind::invalid_pairing_code, "配对码设备标识长度错误");
    const auto bytes = hex_decode(n);
    // Same text an integer parser gives for a non-digit; it is the whole message on purpose.
    if (!bytes) return Error(ErrorKind::invalid_pairing_code, "invalid digit found in string");
    std::copy(bytes->begin(), bytes->end(), key.begin());
    if (!sodium_ready())
        return Error(ErrorKind::invalid_pairing_code, "配对码设备标识无效",
                     Error("cryptography library failed to initialise"));
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
        return Error(ErrorKind::invalid_pairing_code, "配对码设备标识无效",
                     Error("not a valid Ed25519 public key"));
    }
    return key;
}

Result<PairingTarget> check_pairing_payload(const PairingPayload& payload) {
    if (payload.t.empty()) return Error(ErrorKind::invalid_pairing_code, "配对码缺少访问凭据段");
    if (payload.t.size() > kMaxCredentialBytes)
        return Error(ErrorKind::invalid_pairing_code, "配对码访问凭据过长");

    auto key = decode_host_node_id(payload.n);
    if (!key) return std::move(key).error();

    PairingTarget target;
    target.host_node_id = *key;
    // Written from the key bytes, not copied from the payload, so codes that differ only in the
    // case of their hex digits give the same text.
    target.host_node_id_text = hex_lower(key->data(), key->size());
    for (const std::string& entry : payload.r) {
        if (auto url = boost::urls::parse_absolute_uri(entry)) target.relay_urls.emplace_back(*url);
    }
    target.credential = payload.t;
    return target;
}

Result<std::string> encode_pairing_code(const PairingPayload& payload) {
    Json json = Json::object();
    // None of the checks in check_pairing_payload run here, so an empty credential is encoded as
    // it stands.
    json["n"] = payload.n;
    json["r"] = payload.r;
    json["t"] = payload.t;
    auto text = write_json(json);
    if (!text) return std::move(text).error();
    return std::string(kPairingCodePrefix) + base64url_encode(*text);
}

}  // namespace orvik::tunnel
