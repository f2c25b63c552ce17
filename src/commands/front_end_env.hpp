#pragma once
// The environment settings both front ends honour, read in one place.
//   ORVIK_LAN_BEACON_PORT      moves the beacon listener off 11234 (tests run several viewers at once)
//   ORVIK_CANDIDATE_ADDRESSES  comma-separated addresses offered to hosts for a direct path; empty: none
// TUNNEL_LAN_BEACON=0 (no beacon listener) is read by the listener itself when a session starts.

#include "session/connect_workflow.hpp"

namespace orvik::commands {

session::ConnectOptions connect_options_from_env();

}  // namespace orvik::commands
