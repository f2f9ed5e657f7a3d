/*
 * Turns a profile file into a Profile, or into an error meant for the user. load_drosk_profile
 * checks the file name, then the file type, reads a bounded number of bytes, has
 * parse_drosk_profile check the JSON shape, and last applies the rules on role, version, key and
 * lengths. The parser alone does not apply those last rules.
 */
#include "drosk/link/src/profile.h"

#include <array>

#include "common/json_strict.h"
#include "platform/files.h"

namespace tarnvex {

namespace {

constexpr const char* kChooseProfile = "Choose a .quenmark profile from your Drosk.";
constexpr const char* kInvalidProfile = "Invalid Vorn Drosk profile.";
constexpr const char* kMatchingProfile = "Choose the matching device profile from Vorn Drosk.";

// The order matters: profile_from fetches fields by index into this array, and the list form of a
// profile follows the same order.
constexpr std::array<std::string_view, 6> kFields = {"version", "address", "certificate", "role", "name", "key"};

Result<Profile> profile_from(const json::Value& v) {
    auto fields = TX_TRY(json::Fields::read(v, kFields, json::UnknownKeys::Refuse, json::ListForm::Allowed));
    Profile p;
    p.version = TX_TRY(json::to_int<std::uint8_t>(*TX_TRY(fields.required(0)), "version"));
    p.address = TX_TRY(json::to_string(*TX_TRY(fields.required(1)), "address"));
    const json::Value* cert = TX_TRY(fields.required(2));
    const json::Array* bytes = cert->array();
    if (!bytes) return fail("`certificate` must be a list of bytes");
    p.certificate.reserve(bytes->size());
    for (const auto& b : *bytes) p.certificate.push_back(TX_TRY(json::to_int<std::uint8_t>(b, "certificate")));
    p.role = TX_TRY(role_from_json(*TX_TRY(fields.required(3))));
    p.name = TX_TRY(json::to_string(*TX_TRY(fields.required(4)), "name"));
    // Read through a pointer into the tree, so no local plain string holds the key.
    const json::Value* key = TX_TRY(fields.required(5));
    const std::string* key_text = key->string();
    if (!key_text) return fail("`key` must be a string");
    p.key = SecretString(*key_text);
    return p;
}

// Exactly 64 hexadecimal digits, in either case, which is 32 bytes.
bool is_hex_key(std::string_view key) {
    if (key.size() != 64) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

Result<Profile> parse_drosk_profile(std::string_view text) {
    // A byte-order mark is not white space here: the file is read as raw bytes.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark");
    auto parsed = json::parse(text);
    if (!parsed) return fail(parsed.error());
    // The tree ends with this function, so the returned profile must own copies of all it needs.
    json::WipedValue tree(std::move(*parsed));
    return profile_from(tree.value);
}

Result<Profile> load_drosk_profile(const std::string& path, Role wanted) {
    // The dot is searched in the last path component only, so "a.quenmark/file" is refused. The
    // comparison is case-sensitive.
    auto slash = path.find_last_of("/\\");
    std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || last.substr(dot + 1) != "quenmark") return fail(kChooseProfile);

    // Looks at the entry itself and not at a link's target. A missing file keeps its own error,
    // which callers can test with is_not_found.
    auto info = TX_TRY(examine_no_follow(path));
    if (info.directory || info.name_surrogate) return fail(kChooseProfile);

    auto file = TX_TRY(open_file(path, {.read = true}));
    // One buffer, wiped over its whole capacity on every way out.
    SecretBytes buffer;
    // Reserving first means one allocation. The extra byte reveals an oversized file: 16384 bytes
    // pass, while reading 16385 proves there is too much.
    buffer.reserve(kMaxProfileBytes + 1);
    buffer.resize(kMaxProfileBytes + 1);
    std::size_t got = 0;
    // A read may return fewer bytes than asked; zero means the end of the file.
    while (got < buffer.size()) {
        auto n = file.read(std::as_writable_bytes(buffer.span().subspan(got)));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        got += *n;
    }
    file.close();
    if (got > kMaxProfileBytes) return fail("Invalid profile size");

    auto profile = parse_drosk_profile(std::string_view(reinterpret_cast<const char*>(buffer.data()), got));
    // The parser's detailed reason is replaced by one general message.
    if (!profile) return fail(kInvalidProfile);
    // Lengths count bytes, not characters: a euro sign takes three in UTF-8, so 20 of them fit in
    // a name and 21 make 63 and fail.
    if (profile->role != wanted || profile->version != 1 || !is_hex_key(profile->key.view()) ||
        profile->name.size() > 60 || profile->address.size() > 260)
        return fail(kMatchingProfile);
    return profile;
}

}  // namespace tarnvex
