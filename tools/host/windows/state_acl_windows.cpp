/*
 * Gives the state folder an access list that keeps other accounts out, and puts that list back
 * when it has drifted. One SDDL text is the source for both paths: creation passes its descriptor
 * to CreateDirectoryW, while the check takes the permitted SIDs from it, compares the folder's
 * owner and entries with them, and writes its list only if they differ. Creation falls through to
 * the check when the folder turns out to exist. Raw SID and list pointers point into descriptors
 * held by LocalPtr, so those must outlive them.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/path_text.hpp"
#include "host/host_log.hpp"
#include "host/windows/state_acl_windows.hpp"

namespace orvik::host {
namespace {

// Takes the code as an argument because some calls return it directly, and later calls could
// overwrite GetLastError.
Error win_error(std::string what, DWORD code) {
    return Error(std::move(what) + ": " + std::system_category().message(static_cast<int>(code)));
}

struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

// The process's own account as a SID string, e.g. "S-1-5-21-...-1001".
Result<std::wstring> own_sid_text() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return win_error("cannot read the process token", ::GetLastError());
    // The first call has no buffer and only reports the size needed; zero afterwards means it
    // failed for another reason.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool got = size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    // Saved before CloseHandle, which may change it.
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    if (!got) return win_error("cannot read the process's account", error);
    LPWSTR text = nullptr;
    // The SID lies inside `buffer`, so the buffer has to live until the conversion is done.
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return win_error("cannot write the process's account", ::GetLastError());
    LocalPtr owned(text);
    return std::wstring(text);
}

// Full control, inherited by files and folders made inside.
Result<std::wstring> wanted_sddl(bool service_folder) {
    // P blocks the parent's entries, OICI passes each entry on to files and subfolders, FA is full
    // access; SY is SYSTEM and BA the Administrators group.
    std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (!service_folder) {
        auto own = own_sid_text();
        if (!own) return std::move(own).error();
        sddl += L"(A;OICI;FA;;;" + *own + L")";
    }
    return sddl;
}

Result<LocalPtr> descriptor(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return win_error("cannot build the state folder's access list", ::GetLastError());
    return LocalPtr(sd);
}

// The SIDs the wanted list names, read back from its descriptor.
std::vector<PSID> allowed_sids(PSECURITY_DESCRIPTOR wanted) {
    // Pointers into `wanted`, not copies. If the list can't be read the result is empty, and no
    // allowance would then match.
    std::vector<PSID> sids;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    if (!::GetSecurityDescriptorDacl(wanted, &present, &acl, &defaulted) || !present || acl == nullptr)
        return sids;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        // The SID is stored in place from SidStart on. The cast holds because wanted_sddl writes
        // only plain allow entries.
        if (::GetAce(acl, i, &ace)) sids.push_back(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    }
    return sids;
}

bool is_one_of(PSID sid, const std::vector<PSID>& sids) {
    for (PSID s : sids) {
        if (::EqualSid(sid, s)) return true;
    }
    return false;
}

// Protected, and every entry an allowance for one of `allowed`.
bool list_is_private(PSECURITY_DESCRIPTOR current, PACL dacl, const std::vector<PSID>& allowed) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorControl(current, &control, &revision)) return false;
    if ((control & SE_DACL_PROTECTED) == 0 || dacl == nullptr) return false;  // no list: anyone may
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return false;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // takes nothing away from us
        // Other entry types may lay out their SID differently, so the list counts as not private.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        if (!is_one_of(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, allowed)) return false;
    }
    return true;
}

}  // namespace

Status create_private_state_dir(const std::filesystem::path& dir, bool service_folder) {
    std::error_code ec;
    // CreateDirectoryW makes only the last folder, so the parents come first, with whatever access
    // they inherit.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Error("cannot create " + path_to_utf8(dir.parent_path()) + ": " + ec.message());
    auto sddl = wanted_sddl(service_folder);
    if (!sddl) return std::move(sddl).error();
    auto sd = descriptor(*sddl);
    if (!sd) return std::move(sd).error();
    // Passing the list at creation leaves no moment in which the folder exists with inherited
    // access.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd->get(), FALSE};
    if (!::CreateDirectoryW(dir.c_str(), &attributes)) {
        const DWORD error = ::GetLastError();
        // Made by someone else meanwhile: judged like any existing folder.
        if (error == ERROR_ALREADY_EXISTS) return check_private_state_dir(dir, service_folder);
        return win_error("cannot create state folder " + path_to_utf8(dir), error);
    }
    return ok_status();
}

Status check_private_state_dir(const std::filesystem::path& dir, bool service_folder) {
    auto sddl = wanted_sddl(service_folder);
    if (!sddl) return std::move(sddl).error();
    auto wanted = descriptor(*sddl);
    if (!wanted) return std::move(wanted).error();
    const std::vector<PSID> allowed = allowed_sids(wanted->get());

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR current = nullptr;
    const DWORD read = ::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                               nullptr, &dacl, nullptr, &current);
    if (read != ERROR_SUCCESS) return win_error("cannot read the access list of " + path_to_utf8(dir), read);
    // `owner` and `dacl` point into this descriptor, which is freed on return.
    LocalPtr owned(current);
    // The process's own account may own it: an elevated administrator's files are the group's on
    // Windows, a plain account's its own.
    auto own = own_sid_text();
    if (!own) return std::move(own).error();
    PSID own_sid = nullptr;
    if (!::ConvertStringSidToSidW(own->c_str(), &own_sid))
        return win_error("cannot read the process's account", ::GetLastError());
    LocalPtr own_owned(own_sid);
    // Only the owner test is widened by the own account. In the service folder an entry for that
    // account still counts as foreign and gets the list replaced.
    std::vector<PSID> owners = allowed;
    owners.push_back(own_sid);
    // Judged before anything is written, so a folder of another account is left as it was.
    if (owner == nullptr || !is_one_of(owner, owners)) {
        return Error("state folder " + path_to_utf8(dir) +
                     " belongs to another account, which could open it to anyone; an administrator should "
                     "remove it");
    }
    if (list_is_private(current, dacl, allowed)) return ok_status();

    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL wanted_dacl = nullptr;
    ::GetSecurityDescriptorDacl(wanted->get(), &present, &wanted_dacl, &defaulted);
    std::wstring path = dir.wstring();
    // The protected flag cuts off the parent's entries; owner and group are passed as null and
    // stay unchanged.
    const DWORD set = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, wanted_dacl, nullptr);
    if (set != ERROR_SUCCESS)
        return win_error("cannot restrict the access list of " + path_to_utf8(dir), set);
    // Reached only when the list was really replaced; a folder already private returns earlier
    // without a log line.
    log_line("state_dir_access_restored dir=" + path_to_utf8(dir));
    return ok_status();
}

}  // namespace orvik::host
