#pragma once
// The free-space floor every download keeps in the Downloads folder.

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvik::downloads {

// A download stops, or is not started, before the folder's free space would fall below this.
inline constexpr std::uint64_t kFreeSpaceFloor = 1ULL << 30;

// Whether `more` bytes still leave `floor` free in `folder`; false when its free space cannot be read.
bool room_for(const std::filesystem::path& folder, std::uint64_t more, std::uint64_t floor);

// The refusal of a download that would start below the floor.
std::string below_floor_text(std::uint64_t floor);
// The failure of a download stopped at the floor.
std::string stopped_at_floor_text(std::uint64_t floor);

}  // namespace orvik::downloads
