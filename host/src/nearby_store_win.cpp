// The remembered viewer in Credential Manager: one generic credential of the user.
#include <windows.h>
#include <wincred.h>

#include "host/src/nearby_store.h"
#include "platform/wide.h"

namespace tarnvex {

Result<SecretBytes> read_credential(std::string_view target) {
    std::wstring name = widen(target);
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return fail(last_os_error());
    SecretBytes blob;
    // A credential without data gives an empty blob, not an error; judging the size is left to the
    // caller.
    if (cred->CredentialBlob && cred->CredentialBlobSize)
        blob = SecretBytes(std::span<const std::uint8_t>(cred->CredentialBlob, cred->CredentialBlobSize));
    // CredFree releases the buffer without promising to clear it, so the secret is wiped first,
    // while the pointer is still valid.
    if (cred->CredentialBlob) SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    CredFree(cred);
    return blob;
}

Status write_credential(std::string_view target, std::span<const std::uint8_t> blob) {
    std::wstring name = widen(target);
    CREDENTIALW cred{};
    cred.Flags = 0;
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = name.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    // The structure wants a writable pointer, though CredWriteW only reads the blob.
    cred.CredentialBlob = const_cast<LPBYTE>(blob.data());
    // Keeps the credential for the user's later logons on this computer without roaming it to
    // others.
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&cred, 0)) return fail(last_os_error());
    return {};
}

Status delete_credential(std::string_view target) {
    std::wstring name = widen(target);
    if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) return fail(last_os_error());
    return {};
}

// ERROR_NOT_FOUND is what CredReadW and CredDeleteW report for an absent target. An error without
// an OS code never counts as missing.
bool is_missing_credential(const Error& e) { return e.os_code && *e.os_code == ERROR_NOT_FOUND; }

}  // namespace tarnvex
