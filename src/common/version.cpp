/*
 * Exposes the build's ORVIK_VERSION macro as one linkable constant.
 */
#include "common/version.hpp"

namespace orvik {

const char* const kVersion = ORVIK_VERSION;

}  // namespace orvik
