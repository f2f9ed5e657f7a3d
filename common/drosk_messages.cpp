/*
 * Writes the control link's messages as compact JSON and reads them back into typed values. The
 * writers append literal keys in a fixed order and return a SecretBytes, ready for
 * write_control_message to frame. The readers parse the whole text into a wiped tree, then fetch
 * fields by their position in the name tables below, and the first failure ends the parse through
 * TX_TRY. Addresses go through one strict parser and one formatter, so a route that is written can
 * be read back unchanged.
 */
#include "common/drosk_messages.h"

#include <array>
#include <charconv>

namespace tarnvex {

namespace {

// Indexed by the value of Role, so the order must match the enumerators; role_from_json relies on
// it too.
constexpr std::array<std::string_view, 2> kRoles = {"viewer", "helper"};
// The position of a name is the case number in parse_drosk_reply and also the index of the
// matching alternative in DroskReply::value. Reordering one means changing the others.
constexpr std::array<std::string_view, 5> kReplyNames = {"Waiting", "Matched", "Ok", "Error", "Update"};
// In this table and the two below, positions are the numbers passed to fields.required and
// fields.get.
constexpr std::array<std::string_view, 5> kMatchFields = {"name", "peer", "external", "permissions", "direct"};
constexpr std::array<std::string_view, 3> kUpdateFields = {"version", "bytes", "sha256"};
constexpr std::array<std::string_view, 3> kOfferFields = {"listener", "external", "direct"};

void append_bytes(SecretBytes& out, std::string_view text) {
    out.append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// An absent value is written as null, so its key still appears in the object.
template <class Int>
void append_optional(std::string& out, const std::optional<Int>& v) {
    if (v)
        json::append_uint(out, *v);
    else
        out += "null";
}

// Five digits are enough for a port, and 99999 still fits the integer, so too large a number such
// as 65536 is caught by the comparison with max.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    // Plain digits only: no sign, no leading zero (but a lone 0).
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end check refuses text with a tail, such as "12a", where from_chars itself succeeds
    // after the 12.
    if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
    return v;
}

Result<Ipv4SocketAddress> address_from_json(const json::Value& v, std::string_view field) {
    auto text = TX_TRY(json::to_string(v, field));
    auto parsed = parse_ipv4_socket_address(text);
    if (!parsed) return fail("`" + std::string(field) + "` is not an IPv4 socket address");
    return *parsed;
}

// The tree holds copies of the message's strings, so it is handed straight to a WipedValue.
// Callers keep that object alive while they use pointers into it.
Result<json::WipedValue> parse_wiped(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(parsed.error());
    return json::WipedValue(std::move(*parsed));
}

}  // namespace

std::string_view role_name(Role role) { return kRoles[static_cast<std::size_t>(role)]; }

Result<Role> role_from_json(const json::Value& v) {
    auto tagged = TX_TRY(json::read_tagged(v, kRoles));
    TX_TRY(json::expect_no_data(tagged));
    return tagged.index == 0 ? Role::Viewer : Role::Helper;
}

std::optional<Ipv4SocketAddress> parse_ipv4_socket_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    auto port = parse_decimal(text.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    std::uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        auto dot = host.find('.');
        // A dot must follow each of the first three numbers and none the fourth. "1.2.3" fails at
        // i = 2, where the dot is missing, and "1.2.3.4.5" at i = 3, where there is one too many.
        if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
        auto octet = parse_decimal(host.substr(0, dot), 255);
        if (!octet || host.substr(0, dot).size() > 3) return std::nullopt;
        address = address << 8 | *octet;
        host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
    }
    return Ipv4SocketAddress{address, static_cast<std::uint16_t>(*port)};
}

std::string format_ipv4_socket_address(const Ipv4SocketAddress& a) {
    // The shift binds tighter than the mask, so each term is (address >> n) & 255. The top octet
    // needs no mask, as only eight bits remain.
    return std::to_string(a.address >> 24) + "." + std::to_string(a.address >> 16 & 255) + "." +
           std::to_string(a.address >> 8 & 255) + "." + std::to_string(a.address & 255) + ":" +
           std::to_string(a.port);
}

// No metrics at all give a bare null, while metrics with nothing measured give an object of eight
// nulls.
std::string metrics_json(const std::optional<DroskMetrics>& metrics) {
    if (!metrics) return "null";
    std::string out = "{\"cpu\":";
    append_optional(out, metrics->cpu);
    out += ",\"gpu\":";
    append_optional(out, metrics->gpu);
    out += ",\"memory_used\":";
    append_optional(out, metrics->memory_used);
    out += ",\"memory_total\":";
    append_optional(out, metrics->memory_total);
    out += ",\"free\":";
    append_optional(out, metrics->free);
    out += ",\"total\":";
    append_optional(out, metrics->total);
    out += ",\"rx\":";
    append_optional(out, metrics->rx);
    out += ",\"tx\":";
    append_optional(out, metrics->tx);
    out += "}";
    return out;
}

SecretBytes hello_json(const Hello& hello) {
    SecretBytes out;
    // Reserved before the key goes in: the 20 bytes ahead of it and its 64 digits fit, so
    // appending it does not have to grow the buffer.
    out.reserve(128);
    append_bytes(out, "{\"version\":1,\"key\":");
    // The key is 64 hexadecimal digits; quoting it needs no escapes, so no other copy is made.
    append_bytes(out, "\"");
    append_bytes(out, hello.key.view());
    append_bytes(out, "\",\"role\":");
    append_bytes(out, json::quote(role_name(hello.role)));
    append_bytes(out, ",\"release\":");
    append_bytes(out, json::quote(hello.release));
    append_bytes(out, ",\"action\":");
    switch (hello.action.kind) {
        case Action::Kind::Join: append_bytes(out, "\"Join\""); break;
        case Action::Kind::Update: append_bytes(out, "\"Update\""); break;
        // The one action that carries data, hence an object with a single key; without metrics it
        // reads {"Report":null}.
        case Action::Kind::Report:
            append_bytes(out, "{\"Report\":" + metrics_json(hello.action.metrics) + "}");
            break;
    }
    append_bytes(out, "}");
    return out;
}

SecretBytes offer_json(const Offer& offer) {
    std::string text = "{\"listener\":";
    text += offer.listener ? json::quote(format_ipv4_socket_address(*offer.listener)) : "null";
    text += ",\"external\":" + json::quote(format_ipv4_socket_address(offer.external));
    text += ",\"direct\":";
    json::append_bool(text, offer.direct);
    text += "}";
    SecretBytes out;
    append_bytes(out, text);
    return out;
}

SecretBytes flag_json(bool flag) {
    SecretBytes out;
    append_bytes(out, flag ? "true" : "false");
    return out;
}

// A reply is either a bare name or an object whose single key is the name. Waiting and Ok allow
// both forms but no data; the other three need data, so a bare "Matched" fails.
Result<DroskReply> parse_drosk_reply(std::string_view json_text) {
    auto tree = TX_TRY(parse_wiped(json_text));
    auto tagged = TX_TRY(json::read_tagged(tree.value, kReplyNames));
    switch (tagged.index) {
        case 0: TX_TRY(json::expect_no_data(tagged)); return DroskReply{DroskReply::Waiting{}};
        case 2: TX_TRY(json::expect_no_data(tagged)); return DroskReply{DroskReply::Ok{}};
        case 1: {
            const json::Value* data = TX_TRY(json::expect_data(tagged));
            // Keys outside the table are skipped, so an added field does not break the reply, but
            // a missing or repeated one does.
            auto fields = TX_TRY(json::Fields::read(*data, kMatchFields, json::UnknownKeys::Skip, json::ListForm::Refused));
            Match m;
            m.name = TX_TRY(json::to_string(*TX_TRY(fields.required(0)), "name"));
            m.peer = TX_TRY(address_from_json(*TX_TRY(fields.required(1)), "peer"));
            m.external = TX_TRY(address_from_json(*TX_TRY(fields.required(2)), "external"));
            // The target type sets the range: 256 is refused, not cut to 0.
            m.permissions = TX_TRY(json::to_int<std::uint8_t>(*TX_TRY(fields.required(3)), "permissions"));
            m.direct = TX_TRY(json::to_bool(*TX_TRY(fields.required(4)), "direct"));
            return DroskReply{std::move(m)};
        }
        case 3: {
            const json::Value* data = TX_TRY(json::expect_data(tagged));
            return DroskReply{DroskReply::Refused{TX_TRY(json::to_string(*data, "Error"))}};
        }
        // Index 4, Update. A name added to kReplyNames needs a case of its own, or it would be
        // read as an installer offer.
        default: {
            const json::Value* data = TX_TRY(json::expect_data(tagged));
            auto fields = TX_TRY(json::Fields::read(*data, kUpdateFields, json::UnknownKeys::Skip, json::ListForm::Refused));
            InstallerOffer u;
            u.version = TX_TRY(json::to_string(*TX_TRY(fields.required(0)), "version"));
            u.bytes = TX_TRY(json::to_int<std::uint64_t>(*TX_TRY(fields.required(1)), "bytes"));
            u.sha256 = TX_TRY(json::to_string(*TX_TRY(fields.required(2)), "sha256"));
            return DroskReply{std::move(u)};
        }
    }
}

Result<Offer> parse_offer(std::string_view json_text) {
    auto tree = TX_TRY(parse_wiped(json_text));
    auto fields = TX_TRY(json::Fields::read(tree.value, kOfferFields, json::UnknownKeys::Skip, json::ListForm::Refused));
    Offer o;
    // A missing listener and a null one both leave it empty, but one that is present and malformed
    // fails the whole offer.
    if (const json::Value* l = fields.get(0); l && !l->is_null()) o.listener = TX_TRY(address_from_json(*l, "listener"));
    o.external = TX_TRY(address_from_json(*TX_TRY(fields.required(1)), "external"));
    o.direct = TX_TRY(json::to_bool(*TX_TRY(fields.required(2)), "direct"));
    return o;
}

Result<bool> parse_flag(std::string_view json_text) {
    auto tree = TX_TRY(parse_wiped(json_text));
    return json::to_bool(tree.value, "flag");
}

}  // namespace tarnvex
