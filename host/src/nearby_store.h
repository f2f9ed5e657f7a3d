// The remembered viewer: one 32-byte secret kept by the system's credential store (Credential
// Manager on Windows, the Secret Service on Linux), and the public id by which everything else
// refers to it without revealing the secret.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/helpers.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace tarnvex {

inline constexpr std::string_view kRememberedViewerTarget = "dev.tarnvex.nearby.v2/remembered-viewer";
inline constexpr std::size_t kRememberedSecretSize = 32;

inline constexpr std::string_view kReadViewerContext = "Could not read the saved viewer. Pair again with a code.";

// The secret as text: 64 lower-case hexadecimal digits, the pairing password of a remembered viewer.
SecretString secret_text(std::span<const std::uint8_t> secret);

// The first 16 bytes, in lower-case hexadecimal, of SHA-256("tarnvex-nearby-id-" + secret text).
std::string viewer_id(std::string_view secret_text);

// The secret text of the remembered viewer. `target` is the credential's name; only tests name
// another one.
Result<SecretString> read_remembered_viewer(std::string_view target = kRememberedViewerTarget);
// The remembered viewer's id; none when no viewer is remembered.
Result<std::optional<std::string>> remembered_viewer_id(std::string_view target = kRememberedViewerTarget);
// Stores the secret as the remembered viewer, replacing any earlier one.
Status save_remembered_viewer(std::span<const std::uint8_t> secret, std::string_view target = kRememberedViewerTarget);
// Removes the remembered viewer, when it still is the one with `expected_id` (if given), and audits
// it. An invitation that runs meanwhile makes it fail.
Status forget_remembered_viewer(const std::optional<std::string>& expected_id,
                                std::string_view target = kRememberedViewerTarget);

// The platform's credential store: one generic credential per target name, holding a blob.
Result<SecretBytes> read_credential(std::string_view target);
Status write_credential(std::string_view target, std::span<const std::uint8_t> blob);
Status delete_credential(std::string_view target);
// The read or delete failed because no credential of that name exists (anywhere in the chain).
bool is_missing_credential(const Error& e);

}  // namespace tarnvex
