/*
 * Checks the SPAKE2 exchange against published vectors and against inputs it must refuse. Most
 * cases build both sides in one process with fixed scalars, hand the shares across, call finish
 * and compare the results as hex text. The remaining cases let start draw its own scalar, or check
 * how a password becomes a scalar. Because shares and confirmations depend on each other in
 * sequence, the first failing comparison in a vector usually tells which step went wrong.
 */
#include "common/spake2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/helpers.h"
#include "common/nearby_pairing.h"

namespace tarnvex {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A bad literal is
// reported and yields an empty vector, which then fails further on.
std::vector<std::uint8_t> hex(std::string_view text) {
    auto bytes = decode_hex(text);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// Comparing text instead of bytes makes a failed expectation print both values in readable form.
std::string hex_of(std::span<const std::uint8_t> bytes) { return to_hex(bytes.data(), bytes.size()); }

// One known-answer case. The identities are plain text and the rest is hex; x is the scalar handed
// to side A and y the one handed to side B.
struct Vector {
    const char* a;
    const char* b;
    const char* w;
    const char* x;
    const char* y;
    const char* pa;
    const char* pb;
    const char* tt;
    const char* ke;
    const char* ca;
    const char* cb;
};

// RFC 9382, Appendix B: SPAKE2-P256-SHA256-HKDF-HMAC, no associated data.
const Vector kVectors[] = {
    {"server", "client",
     "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
     "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729",
     "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be",
     "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3e42c9b4e6be662766e1eeb4116988ede5f912c",
     "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d09857ccbc522686c83d1852abfa8ed6e4a1155cf8f1543ceca528afb591a1e0b7",
     "06000000000000007365727665720600000000000000636c69656e74410000000000000004a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3e42c9b4e6be662766e1eeb4116988ede5f912c41000000000000000406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d09857ccbc522686c83d1852abfa8ed6e4a1155cf8f1543ceca528afb591a1e0b741000000000000000412af7e89717850671913e6b469ace67bd90a4df8ce45c2af19010175e37eed69f75897996d539356e2fa6a406d528501f907e04d97515fbe83db277b715d332520000000000000002ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
     "0e0672dc86f8e45565d338b0540abe69",
     "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0",
     "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b"},
    {"", "client",
     "0548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
     "403abbe3b1b4b9ba17e3032849759d723939a27a27b9d921c500edde18ed654b",
     "903023b6598908936ea7c929bd761af6039577a9c3f9581064187c3049d87065",
     "04a897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd85f44fb92ba966578c1b712be6962498834078262caa5b441ecfa9d4a9485720e918a",
     "04e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b881a8c82327687d0501862970c64565560cb5671f696048050ca66ca5f8cc7fc",
     "00000000000000000600000000000000636c69656e74410000000000000004a897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd85f44fb92ba966578c1b712be6962498834078262caa5b441ecfa9d4a9485720e918a410000000000000004e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b881a8c82327687d0501862970c64565560cb5671f696048050ca66ca5f8cc7fc4100000000000000048f83ec9f6e4f87cc6f9dc740bdc2769725f923364f01c84148c049a39a735ebda82eac03e00112fd6a5710682767cff5361f7e819e53d8d3c3a2922e0d837aa620000000000000000548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
     "642f05c473c2cd79909f9a841e2f30a7",
     "47d29e6666af1b7dd450d571233085d7a9866e4d49d2645e2df975489521232b",
     "3313c5cefc361d27fb16847a91c2a73b766ffa90a4839122a9b70a2f6bd1d6df"},
    {"server", "",
     "626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b14eae8c254",
     "07adb3db6bc623d3399726bfdbfd3d15a58ea776ab8a308b00392621291f9633",
     "b6a4fc8dbb629d4ba51d6f91ed1532cf87adec98f25dd153a75accafafedec16",
     "04f88fb71c99bfffaea370966b7eb99cd4be0ff1a7d335caac4211c4afd855e2e15a873b298503ad8ba1d9cbb9a392d2ba309b48bfd7879aefd0f2cea6009763b0",
     "040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101e7cca177f8eb362a6e83e7d5e729c0732e1b528879c086f39ba0f31a9661bd34db",
     "06000000000000007365727665720000000000000000410000000000000004f88fb71c99bfffaea370966b7eb99cd4be0ff1a7d335caac4211c4afd855e2e15a873b298503ad8ba1d9cbb9a392d2ba309b48bfd7879aefd0f2cea6009763b04100000000000000040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101e7cca177f8eb362a6e83e7d5e729c0732e1b528879c086f39ba0f31a9661bd34db41000000000000000445ee233b8ecb51ebd6e7da3f307e88a1616bae2166121221fdc0dadb986afaf3ec8a988dc9c626fa3b99f58a7ca7c9b844bb3e8dd9554aafc5b53813504c1cbe2000000000000000626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b14eae8c254",
     "005184ff460da2ce59062c87733c299c",
     "bc9f9bbe99f26d0b2260e6456e05a86196a3307ec6663a18bf6ac825736533b2",
     "c2370e1bf813b086dff0d834e74425a06e6390f48f5411900276dcccc5a297ec"},
    {"", "",
     "7bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
     "8cef65df64bb2d0f83540c53632de911b5b24b3eab6cc74a97609fd659e95473",
     "d7a66f64074a84652d8d623a92e20c9675c61cb5b4f6a0063e4648a2fdc02d53",
     "04a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f46ca1ef6a676598889fc28de2950ab8120b79a5ef1ea4c9f44bc98f585634b46d66",
     "04589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc0494662eea8ba6b64692dc318250030c6af045cb738bc81ba35b043c3dcb46adf6f58d",
     "00000000000000000000000000000000410000000000000004a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f46ca1ef6a676598889fc28de2950ab8120b79a5ef1ea4c9f44bc98f585634b46d66410000000000000004589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc0494662eea8ba6b64692dc318250030c6af045cb738bc81ba35b043c3dcb46adf6f58d4100000000000000041a3c03d51b452537ca2a1fea6110353c6d5ed483c4f0f86f4492ca3f378d40a994b4477f93c64d928edbbcd3e85a7c709b7ea73ee97986ce3d1438e13554377220000000000000007bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
     "fc6374762ba5cf11f4b2caa08b2cd1b9",
     "dfb4db8d48ae5a675963ea5e6c19d98d4ea028d8e898dad96ea19a80ade95dca",
     "d0f0609d1613138d354f7e95f19fb556bf52d751947241e8c7118df5ef0ae175"},
};

// Spake2 has no default constructor, so a Pair can only be made from two exchanges that have
// already started.
struct Pair {
    Spake2 a;
    Spake2 b;
};

// Builds both sides of one vector. Both calls pass the identities in the same order, A's first,
// because the transcript names them by role and not as own and peer.
Pair start_pair(const Vector& v, std::span<const std::uint8_t> aad = {}) {
    auto w = hex(v.w);
    auto x = hex(v.x);
    auto y = hex(v.y);
    // The fixed scalar replaces the random draw, which is what makes the shares and everything
    // after them repeatable.
    auto a = Spake2::start(Spake2::Role::A, v.a, v.b, w, aad, std::span<const std::uint8_t>(x));
    auto b = Spake2::start(Spake2::Role::B, v.a, v.b, w, aad, std::span<const std::uint8_t>(y));
    EXPECT_TRUE(a && b);
    return Pair{std::move(*a), std::move(*b)};
}

TEST(Spake2, ReproducesTheRfcVectors) {
    for (const auto& v : kVectors) {
        // Names the identities in a failure message, since the four vectors differ in which of
        // them are empty.
        SCOPED_TRACE(std::string("A='") + v.a + "', B='" + v.b + "'");
        auto p = start_pair(v);
        EXPECT_EQ(hex_of(p.a.share()), v.pa);
        EXPECT_EQ(hex_of(p.b.share()), v.pb);
        // Shares must be exchanged before anything can be derived. The order of the two calls does
        // not matter, as share still returns the same bytes after finish.
        ASSERT_TRUE(p.a.finish(p.b.share()));
        ASSERT_TRUE(p.b.finish(p.a.share()));
        EXPECT_EQ(hex_of(p.a.transcript()), v.tt);
        // Both sides are compared with the same text, which shows that each puts A's share first
        // whichever one it owns.
        EXPECT_EQ(hex_of(p.b.transcript()), v.tt);
        EXPECT_EQ(hex_of(p.a.shared_key()), v.ke);
        EXPECT_EQ(hex_of(p.b.shared_key()), v.ke);
        EXPECT_EQ(hex_of(p.a.confirmation()), v.ca);
        EXPECT_EQ(hex_of(p.b.confirmation()), v.cb);
        EXPECT_TRUE(p.a.verify_peer(p.b.confirmation()));
        EXPECT_TRUE(p.b.verify_peer(p.a.confirmation()));
        // A side must not accept its own confirmation sent back to it; the two directions are
        // keyed with different halves of the derived key.
        EXPECT_FALSE(p.a.verify_peer(p.a.confirmation()));
    }
}

TEST(Spake2, AssociatedDataEntersOnlyTheConfirmationKeys) {
    auto aad = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // Same vector as in the test above with 32 bytes of associated data added, so a difference in
    // the results can only come from those bytes.
    auto p = start_pair(kVectors[0], aad);
    ASSERT_TRUE(p.a.finish(p.b.share()));
    ASSERT_TRUE(p.b.finish(p.a.share()));
    // Transcript and shared key still equal the vector without associated data, while the
    // confirmations below take new values.
    EXPECT_EQ(hex_of(p.a.transcript()), kVectors[0].tt);
    EXPECT_EQ(hex_of(p.a.shared_key()), kVectors[0].ke);
    EXPECT_EQ(hex_of(p.a.confirmation()), "1339583fc903f2bfd130bb6e162a715b2188da5ab93c8eb8f99a7cb49ca650b2");
    EXPECT_EQ(hex_of(p.b.confirmation()), "760d778b33405f7db0b8da6aa7beff04d2bbf17d10e4a23ff736aaa8ef584313");

    // The other side with other associated data fails the confirmation.
    auto q = start_pair(kVectors[0]);
    // Both pairs use the same vector, so this share is the one q.b would have got from its own
    // partner. Transcript and shared key agree, and the confirmation fails on the associated data
    // alone.
    ASSERT_TRUE(q.b.finish(p.a.share()));
    EXPECT_FALSE(q.b.verify_peer(p.a.confirmation()));
}

TEST(Spake2, RefusesSharesThatAreNotUncompressedCurvePoints) {
    auto pb = hex(kVectors[0].pb);
    // One prefix byte and the 32 bytes of the x coordinate.
    std::vector<std::uint8_t> compressed(pb.begin(), pb.begin() + 33);
    // The prefix states whether y is odd. This share ends in b7, so 0x03 is chosen and the
    // encoding is a valid one of the same point; it is refused for its form, not for a wrong
    // value.
    compressed[0] = (pb[64] & 1) ? 0x03 : 0x02;
    std::vector<std::uint8_t> hybrid = pb;
    // The hybrid form has the full 65 bytes and a correct parity, so the size test lets it through
    // and the first-byte test has to refuse it.
    hybrid[0] = (pb[64] & 1) ? 0x07 : 0x06;
    std::vector<std::uint8_t> off_curve = pb;
    // The last byte goes from b7 to b6. Size and prefix stay right, so only the curve equation is
    // broken.
    off_curve[64] ^= 1;
    std::vector<std::uint8_t> zero(65, 0);
    // Right size and prefix with both coordinates zero, which is not a point of P-256.
    zero[0] = 0x04;
    // The single zero byte is the standard encoding of the point at infinity. The last entry is a
    // share cut to 64 bytes.
    const std::vector<std::uint8_t> cases[] = {compressed, hybrid, off_curve, zero, {0x00}, {}, {pb.begin(), pb.end() - 1}};
    for (const auto& share : cases) {
        SCOPED_TRACE(hex_of(share));
        // A new pair for each share keeps the cases independent of one another.
        auto p = start_pair(kVectors[0]);
        auto r = p.a.finish(share);
        ASSERT_FALSE(r);
        // All refusals must read the same, whichever check caught the share.
        EXPECT_EQ(r.error().message, "Invalid SPAKE2 share");
    }
    // pB = w*N (a zero scalar, possible only through the test hook) makes K the point at infinity.
    auto w = hex(kVectors[0].w);
    auto zero_scalar = hex(std::string(64, '0'));
    auto blinding_only = Spake2::start(Spake2::Role::B, kVectors[0].a, kVectors[0].b, w, {},
                                       std::span<const std::uint8_t>(zero_scalar));
    // Starting must succeed here: the share is a proper curve point, so decoding accepts it and
    // only the later check on K can turn it away.
    ASSERT_TRUE(blinding_only);
    auto p = start_pair(kVectors[0]);
    auto r = p.a.finish(blinding_only->share());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid SPAKE2 share");
}

TEST(Spake2, FreshScalarsGiveFreshShares) {
    auto w = password_scalar("12345678");
    ASSERT_TRUE(w);
    // No scalar is passed, so start draws one.
    auto a1 = Spake2::start(Spake2::Role::A, kViewerIdentity, kHostIdentity, w->span(), {});
    auto a2 = Spake2::start(Spake2::Role::A, kViewerIdentity, kHostIdentity, w->span(), {});
    ASSERT_TRUE(a1 && a2);
    // Password and identities are equal in both calls; the shares can differ only through the
    // drawn scalars.
    EXPECT_NE(hex_of(a1->share()), hex_of(a2->share()));
}

TEST(Spake2, PasswordScalarIsTheReducedSha512OfTheText) {
    auto w = password_scalar("12345678");
    ASSERT_TRUE(w);
    // Pins hash, reduction and byte order together: a change in any of them would give a different
    // scalar, and sides built before and after it could no longer pair.
    EXPECT_EQ(hex_of(w->span()), "95de469f1ad4ff3e651f635d92d3d975a50f20d641d773fea95edead3746a45d");
    // A text of another length, which still gives a 32-byte scalar.
    auto w64 = password_scalar(std::string(64, '0'));
    ASSERT_TRUE(w64);
    EXPECT_EQ(hex_of(w64->span()), "e26e861d0107fd3737273d4e4dd5f739d2b4ac16a339c989a6d65cae1d7287b5");
}

}  // namespace
}  // namespace tarnvex
