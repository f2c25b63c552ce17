#pragma once
// Where the host keeps its identity and credentials.

#include <filesystem>

#include "common/error.hpp"

namespace orvik::host {

// $XDG_STATE_HOME/orvik-host, else $HOME/.local/state/orvik-host. Fails when neither is set.
// Windows: %ProgramData%\Orvik Host, the service's.
Result<std::filesystem::path> default_state_dir();

// Creates the folder (and missing parents); a folder this call creates gets mode 0700. Windows: an
// access list for SYSTEM and Administrators only (plus the running account for a folder other than
// the default), set at creation and restored on every call; a folder another account owns is refused.
Status ensure_state_dir(const std::filesystem::path& dir);

// Replaces `target` with `bytes` through a temporary file in the same folder (mode 0600, flushed
// to disk, renamed over the target), so a reader sees the old or the new file, never a mix.
Status write_private_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace orvik::host
