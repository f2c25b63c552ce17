#pragma once
// The data folder's files about the sealing key: the key itself where no keyring serves, and the
// name of the key in the keyring where one does.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "platform/linux/sealing_key_bytes.hpp"

namespace orvik::platform {

// Reads exactly one key; a file of any other size is refused, never repaired.
Status read_key_file(const std::filesystem::path& path, SealingKey& key);

// Makes a random key and stores it under `path` unless a racing process was first; then that
// process's key is read instead.
Status create_key_file(const std::filesystem::path& path, SealingKey& key);

// The keyring's name for a key: derived from the key, so storing the same key again names the
// same item, and revealing nothing of it.
std::string key_id_of(const SealingKey& key);

// The key id file: none when it does not exist.
Result<std::optional<std::string>> read_key_id(const std::filesystem::path& path);
// Writes the id unless the file exists (then returns the id found there: a racing process won).
Result<std::string> publish_key_id(const std::filesystem::path& path, const std::string& id);
// Writes the id over any earlier one.
Status replace_key_id(const std::filesystem::path& path, const std::string& id);

}  // namespace orvik::platform
