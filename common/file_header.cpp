/*
 * Converts a Header to a JSON object with name and size, and back. The append and from_json
 * functions work on a piece of a larger document, and the other two wrap them for a header that
 * stands alone.
 */
#include "common/file_header.h"

#include <array>

namespace tarnvex {

namespace {
constexpr std::array<std::string_view, 2> kHeaderFields = {"name", "size"};
}

void append_header_json(std::string& out, const Header& h) {
    out += "{\"name\":";
    json::append_string(out, h.name);
    out += ",\"size\":";
    json::append_uint(out, h.size);
    out += '}';
}

std::string write_header_json(const Header& h) {
    std::string out;
    append_header_json(out, h);
    return out;
}

Result<Header> header_from_json(const json::Value& v) {
    // Stricter than the relay messages about keys, as an unknown one fails the header, but the
    // list form is allowed here.
    auto fields = TX_TRY(json::Fields::read(v, kHeaderFields, json::UnknownKeys::Refuse, json::ListForm::Allowed));
    const json::Value* name = TX_TRY(fields.required(0));
    const json::Value* size = TX_TRY(fields.required(1));
    Header h;
    h.name = TX_TRY(json::to_string(*name, "name"));
    h.size = TX_TRY(json::to_int<std::uint64_t>(*size, "size"));
    return h;
}

Result<Header> read_header_json(std::string_view text) {
    auto v = TX_TRY(json::parse(text));
    return header_from_json(v);
}

}  // namespace tarnvex
