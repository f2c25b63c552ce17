#pragma once
// The product version, from project(VERSION) in CMakeLists.txt: the packages and every program agree.

namespace orvik {

extern const char* const kVersion;

}  // namespace orvik
