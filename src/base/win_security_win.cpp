// Private access lists, written in the system's descriptor language with the
// current user's security identifier, and read back entry by entry.

#include <windows.h>

// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_handle.h"
#include "base/win_security.h"
#include "base/win_text.h"

namespace zib {
namespace {

// Memory the system hands out with LocalAlloc, freed when it goes.
struct LocalMemory {
    void* p = nullptr;
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (p != nullptr) ::LocalFree(p);
    }
};

// The user this process runs as: its token's user, as a whole copy.
std::optional<std::vector<unsigned char>> current_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    const UniqueHandle token(raw);
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return std::nullopt;
    }
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return std::nullopt;
    const DWORD length = ::GetLengthSid(sid);
    std::vector<unsigned char> copy(length);
    if (!::CopySid(length, copy.data(), sid)) return std::nullopt;
    return copy;
}

std::optional<std::wstring> sid_text(PSID sid) {
    LocalMemory text;
    LPWSTR raw = nullptr;
    if (!::ConvertSidToStringSidW(sid, &raw)) return std::nullopt;
    text.p = raw;
    return std::wstring(raw);
}

// The descriptor-language text of the private list for a purpose.
std::optional<std::wstring> private_sddl(PrivateAccess purpose) {
    auto user = current_user_sid();
    if (!user) return std::nullopt;
    const auto user_text = sid_text(user->data());
    if (!user_text) return std::nullopt;
    const bool directory =
        purpose == PrivateAccess::ProtectedDirectory || purpose == PrivateAccess::Directory;
    const bool protect =
        purpose == PrivateAccess::ProtectedDirectory || purpose == PrivateAccess::ProtectedFile;
    // Full access for the user, the system (SY) and the administrators (BA);
    // a directory's entries also go to the files (OI) and directories (CI)
    // below it.
    const std::wstring flags = directory ? L"OICI" : L"";
    std::wstring out = protect ? L"D:P" : L"D:";
    for (const std::wstring& who : {*user_text, std::wstring(L"SY"), std::wstring(L"BA")}) {
        out += L"(A;" + flags + L";FA;;;" + who + L")";
    }
    return out;
}

bool is_one_of_us(PSID sid, PSID user) {
    return ::EqualSid(sid, user) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
           ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           ::IsWellKnownSid(sid, WinCreatorOwnerSid) ||
           ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

// An account's name as the system knows it, else its identifier.
std::string account_name(PSID sid) {
    std::wstring name(256, L'\0');
    std::wstring domain(256, L'\0');
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size,
                            &use) &&
        name_size > 0) {
        name.resize(name_size);
        return wide_to_utf8(name);
    }
    return wide_to_utf8(sid_text(sid).value_or(L"an unknown account"));
}

}  // namespace

PrivateSecurity::PrivateSecurity(PrivateAccess purpose) {
    const auto sddl = private_sddl(purpose);
    if (!sddl) return;
    PSECURITY_DESCRIPTOR made = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                               &made, nullptr)) {
        descriptor_ = made;
    }
}

PrivateSecurity::~PrivateSecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

Result<std::vector<std::string>, Error> accounts_let_in(void* handle) {
    auto user = current_user_sid();
    if (!user) return Error{"cannot tell the current user", ErrorCode::Io};
    PACL dacl = nullptr;
    LocalMemory descriptor;
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD rc = ::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &dacl, nullptr, &raw);
    if (rc != ERROR_SUCCESS) return Error{system_error_text(rc), ErrorCode::Io};
    descriptor.p = raw;
    std::vector<std::string> accounts;
    // No list at all lets everybody in.
    if (dacl == nullptr) return std::vector<std::string>{"Everyone"};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Entries that only pass on to children grant nothing here.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Mask == 0) continue;
        const PSID sid = &allowed->SidStart;
        if (is_one_of_us(sid, user->data())) continue;
        std::string name = account_name(sid);
        if (std::find(accounts.begin(), accounts.end(), name) == accounts.end())
            accounts.push_back(std::move(name));
    }
    return accounts;
}

Result<Unit, Error> set_private_access(void* handle, bool directory) {
    const PrivateSecurity security(directory ? PrivateAccess::ProtectedDirectory
                                             : PrivateAccess::ProtectedFile);
    if (security.descriptor() == nullptr) {
        return Error{"cannot make a private access list", ErrorCode::Io};
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(security.descriptor(), &present, &dacl, &defaulted) ||
        !present) {
        return Error{system_error_text(::GetLastError()), ErrorCode::Io};
    }
    const DWORD rc = ::SetSecurityInfo(
        handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return Error{system_error_text(rc), ErrorCode::Io};
    return Unit{};
}

}  // namespace zib
