#include "host/state_owner.hpp"

namespace orvik::host {

// Windows has no switch to another account by id: the state folder's access list (SYSTEM and
// Administrators) is what keeps the service's files its own, and an administrator's console keeps it.
Status act_as_state_owner(const std::filesystem::path&) {
    return ok_status();
}

}  // namespace orvik::host
