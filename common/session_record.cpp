/*
 * Turns session and live-network records into compact JSON text and reads them back. The writers
 * append to the caller's string, so the live record lands inside the session record without a
 * second buffer. The readers parse text to a json::Value, gather its members into slots numbered
 * by a name table, then convert slot by slot and return the first error. The name tables and the
 * slot numbers used with them have to change together.
 */
#include "common/session_record.h"

#include <array>

namespace tarnvex {

namespace {

// Indexed by the numeric value of Phase, so the order must match the enum. phase_name looks names
// up by it and phase_from_json casts the found position back: "Connecting" is 2 both ways.
constexpr std::array<std::string_view, 5> kPhaseNames = {"Idle", "Advertising", "Connecting", "Authenticated",
                                                         "Connected"};
// The positions here are the numbers that live_from_json passes to fields.get.
constexpr std::array<std::string_view, 2> kLiveFields = {"phase", "tcp_us"};
constexpr std::array<std::string_view, 7> kSessionFields = {"id",          "peer",   "fingerprint", "state",
                                                            "permissions", "cipher", "network"};

}  // namespace

std::string_view phase_name(Phase p) { return kPhaseNames[static_cast<std::size_t>(p)]; }

void append_live_json(std::string& out, const Live& live) {
    // Phase names are plain letters, so they go in without escaping.
    out += "{\"phase\":\"";
    out += phase_name(live.phase);
    out += "\",\"tcp_us\":";
    // Tests for presence, not value: a measured 0 is written as 0, and only an unset time becomes
    // null.
    if (live.tcp_us) {
        json::append_uint(out, *live.tcp_us);
    } else {
        out += "null";
    }
    out += '}';
}

std::string write_live_json(const Live& live) {
    std::string out;
    append_live_json(out, live);
    return out;
}

void append_session_json(std::string& out, const Session& s) {
    out += "{\"id\":";
    json::append_string(out, s.id);
    out += ",\"peer\":";
    json::append_string(out, s.peer);
    out += ",\"fingerprint\":";
    if (s.fingerprint) {
        json::append_string(out, *s.fingerprint);
    } else {
        out += "null";
    }
    out += ",\"state\":";
    json::append_string(out, s.state);
    out += ",\"permissions\":";
    json::append_string(out, s.permissions);
    out += ",\"cipher\":";
    json::append_string(out, s.cipher);
    out += ",\"network\":";
    append_live_json(out, s.network);
    out += '}';
}

std::string write_session_json(const Session& s) {
    std::string out;
    append_session_json(out, s);
    return out;
}

Result<Phase> phase_from_json(const json::Value& v) {
    auto tagged = TX_TRY(json::read_tagged(v, kPhaseNames));
    // A phase carries no payload: {"Advertising":null} passes, {"Advertising":1} is refused.
    TX_TRY(json::expect_no_data(tagged));
    return static_cast<Phase>(tagged.index);
}

Result<Live> live_from_json(const json::Value& v) {
    auto fields = TX_TRY(json::Fields::read(v, kLiveFields, json::UnknownKeys::Skip, json::ListForm::Refused));
    Live live;
    if (const auto* p = fields.get(0)) {
        auto phase = phase_from_json(*p);
        // Prefixes the field name, so an error inside a session reads `network`: `phase`: and then
        // the cause.
        if (!phase) return std::unexpected(json::at("`phase`", std::move(phase).error()));
        live.phase = *phase;
    }
    if (const auto* t = fields.get(1); t && !t->is_null()) {
        live.tcp_us = TX_TRY(json::to_int<std::uint32_t>(*t, "tcp_us"));
    }
    return live;
}

Result<Session> session_from_json(const json::Value& v) {
    auto fields = TX_TRY(json::Fields::read(v, kSessionFields, json::UnknownKeys::Skip, json::ListForm::Refused));
    // Slots read through this must be present; a record without slot 5 fails with "missing field
    // `cipher`".
    auto text = [&](std::size_t i) -> Result<std::string> {
        const json::Value* value = TX_TRY(fields.required(i));
        return json::to_string(*value, fields.name(i));
    };
    Session s;
    s.id = TX_TRY(text(0));
    s.peer = TX_TRY(text(1));
    if (const auto* f = fields.get(2); f && !f->is_null()) {
        s.fingerprint = TX_TRY(json::to_string(*f, "fingerprint"));
    }
    s.state = TX_TRY(text(3));
    s.permissions = TX_TRY(text(4));
    s.cipher = TX_TRY(text(5));
    // An absent network keeps the default Live. Null is not excused here, unlike for fingerprint,
    // so live_from_json refuses it.
    if (const auto* n = fields.get(6)) {
        auto live = live_from_json(*n);
        if (!live) return std::unexpected(json::at("`network`", std::move(live).error()));
        s.network = *live;
    }
    return s;
}

Result<Live> read_live_json(std::string_view text) {
    auto v = TX_TRY(json::parse(text));
    return live_from_json(v);
}

Result<Session> read_session_json(std::string_view text) {
    auto v = TX_TRY(json::parse(text));
    return session_from_json(v);
}

}  // namespace tarnvex
