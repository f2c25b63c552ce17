#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "common/path_text.hpp"
#include "host/state_owner.hpp"
#include "host/windows/state_acl_windows.hpp"

namespace orvik::host {
namespace {

// A member of Administrators with the group enabled: an elevated console, or the service itself.
bool runs_as_administrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                    0, 0, &administrators))
        return false;
    BOOL member = FALSE;
    const bool checked = ::CheckTokenMembership(nullptr, administrators, &member);
    ::FreeSid(administrators);
    return checked && member;
}

}  // namespace

// Windows has no switch to another account by id: the state folder's access list (SYSTEM and
// Administrators) keeps the service's files its own. What is left is to say why a plain console
// cannot open the service's folder, rather than "access denied" on some file in it.
Status act_as_state_owner(const std::filesystem::path& dir) {
    if (!is_service_state_dir(dir) || runs_as_administrator()) return ok_status();
    return Error(
        "the service's state folder " + path_to_utf8(dir) +
        " opens to administrators only: run this from an administrator's console, or give --state-dir");
}

}  // namespace orvik::host
