// SPAKE2 (RFC 9382), suite P256-SHA256-HKDF-HMAC, with uncompressed SEC1 points on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/secret.h"

namespace tarnvex {

inline constexpr std::size_t kSpake2ShareSize = 65;
inline constexpr std::size_t kSpake2ScalarSize = 32;
inline constexpr std::size_t kSpake2ConfirmationSize = 32;

// w: SHA-512 of the password text, reduced modulo the P-256 group order, as 32 bytes big-endian.
Result<SecretBytes> spake2_password_scalar(std::span<const std::uint8_t> password);

class Spake2 {
public:
    enum class Role { A, B };

    // Draws the secret scalar and computes this side's share. scalar, 32 bytes big-endian, is
    // for the known-answer tests only; every real exchange draws a fresh one.
    static Result<Spake2> start(Role role, std::string_view id_a, std::string_view id_b,
                                std::span<const std::uint8_t> w, std::span<const std::uint8_t> aad,
                                std::optional<std::span<const std::uint8_t>> scalar = std::nullopt);

    Spake2(Spake2&&) noexcept;
    Spake2& operator=(Spake2&&) noexcept;
    ~Spake2();

    // This side's share: pA for A, pB for B.
    std::span<const std::uint8_t> share() const;
    // Takes the peer's share (uncompressed, on the curve, not the point at infinity) and derives
    // the transcript, the keys and both confirmations.
    Status finish(std::span<const std::uint8_t> peer_share);
    // This side's confirmation (cA for A, cB for B); after finish.
    std::span<const std::uint8_t> confirmation() const;
    // Compares the peer's confirmation in constant time.
    Status verify_peer(std::span<const std::uint8_t> peer_confirmation) const;

    // The transcript TT and the shared key Ke; after finish (for the known-answer tests).
    std::span<const std::uint8_t> transcript() const;
    std::span<const std::uint8_t> shared_key() const;

private:
    struct State;
    explicit Spake2(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tarnvex
