/*
 * Seals pairing codes for storage and opens them again for a quick reconnect. Sealing turns the
 * code into a blob tied to the user account and then into base64url text; opening runs the same
 * steps backwards, then checks that the result is UTF-8 and starts with the expected prefix.
 * Neither direction writes the configuration: the caller stores the sealed text.
 */
#include "persistence/quick_connect.hpp"

#include <algorithm>
#include <string_view>

#include "common/base64url.hpp"
#include "persistence/config_file.hpp"
#include "platform/app_dirs.hpp"
#include "platform/credential_sealer.hpp"

namespace orvik::persistence {
namespace {

// Sealed blobs carry a 32-bit length on Windows; we keep the same limit everywhere.
constexpr std::uint64_t kMaxSealedLength = std::uint64_t{1} << 32;

const char* const kUnreadableMessage = "无法读取已保存的快速连接凭据；请重新粘贴配对码";

// Like a strict UTF-8 decoder: the first fault and where it starts.
std::optional<Error> utf8_error(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t value = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, value = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, value = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, value = b0 & 0x07, min = 0x10000;
        } else {
            // Continuation bytes with no lead byte (0x80 to 0xBF) and bytes from 0xF8 up end here.
            return Error("invalid utf-8 sequence starting at byte " + std::to_string(i));
        }
        // Tested before the loop so that text[i + k] stays in range: E4 BD at the end of the text
        // needs three bytes and has two.
        if (i + len > text.size()) return Error("incomplete utf-8 sequence at byte " + std::to_string(i));
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return Error("invalid utf-8 sequence starting at byte " + std::to_string(i));
            value = (value << 6) | (b & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF decodes to
        // 0x2F, below the two-byte minimum of 0x80; ED A0 80 decodes to 0xD800.
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return Error("invalid utf-8 sequence starting at byte " + std::to_string(i));
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> protect_pairing_code(const std::string& pairing_code) {
    if (static_cast<std::uint64_t>(pairing_code.size()) >= kMaxSealedLength) {
        return Error("配对码长度超出系统保护限制");
    }
    // The sealing key lives in the data folder: without one it would land beside the current directory.
    if (auto dir = platform::find_app_data_dir(); !dir)
        return std::move(dir).error().context(platform::seal_failed_message());
    auto sealed = platform::seal_for_current_user(Bytes(pairing_code.begin(), pairing_code.end()));
    if (!sealed) return std::move(sealed).error();
    return base64url_encode(*sealed);
}

Result<QuickConnectCredential> read_quick_connect_credential(const std::string& host_node_id) {
    // An unreadable configuration loads as defaults, so it ends in the "not found" error below.
    const StoredConfig config = load_config();
    const auto record =
        std::find_if(config.recentConnections.begin(), config.recentConnections.end(),
                     [&](const StoredRecentConnection& r) { return r.hostNodeId == host_node_id; });
    if (record == config.recentConnections.end()) return Error("未找到该最近连接记录");
    if (!record->encryptedPairingCode)
        return Error("此记录创建于快速连接功能启用前，请重新粘贴配对码连接一次");

    auto blob = base64url_decode(*record->encryptedPairingCode);
    if (!blob) return std::move(blob).error().context("保存的快速连接凭据无效");

    // The same limit as when sealing, here applied to the decoded blob rather than its base64url
    // text.
    if (static_cast<std::uint64_t>(blob->size()) >= kMaxSealedLength) {
        return Error(kUnreadableMessage, Error("快速连接凭据长度无效"));
    }
    auto opened = platform::open_for_current_user(*blob);
    if (!opened) return std::move(opened).error().context(kUnreadableMessage);

    std::string text(opened->begin(), opened->end());
    if (auto bad = utf8_error(text)) {
        return Error(kUnreadableMessage, Error("快速连接凭据文本无效", std::move(*bad)));
    }
    if (text.size() < 4 || text.compare(0, 4, "OV1.") != 0) return Error("保存的快速连接凭据格式无效");
    // The port comes from the same record as the code, so the two belong together.
    return QuickConnectCredential{std::move(text), record->lastPort};
}

}  // namespace orvik::persistence
