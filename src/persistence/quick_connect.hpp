#pragma once
// Sealed pairing codes of recent connections.

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace orvik::persistence {

struct QuickConnectCredential {
    std::string pairingCode;
    std::uint16_t lastPort = 0;
};

// Seals the pairing code for the current user; returns base64url text without padding.
Result<std::string> protect_pairing_code(const std::string& pairing_code);

// Opens the stored credential of a recent host; reads the configuration and changes nothing.
Result<QuickConnectCredential> read_quick_connect_credential(const std::string& host_node_id);

}  // namespace orvik::persistence
