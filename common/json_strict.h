// Strict JSON for records that cross process and network boundaries.
//
// Reading builds a small tree through nlohmann-json's SAX interface, refusing what a lenient
// reader would let through: a key repeated in one object, nesting deeper than a fixed limit,
// invalid UTF-8, anything after the value. Numbers keep their exact kind so that a field can
// insist on an integer of its own range. On top of the tree sit the helpers that record readers
// share: exact integers, externally tagged enumerations, and structures given either as an object
// or as a list of their values in field order.
//
// Writing is done by hand in each record's fixed key order; `append_string` escapes a text the way
// nlohmann-json's compact dump() does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace tarnvex::json {

// Lines come from remote viewers; nesting beyond this is refused inside the parser.
inline constexpr std::size_t kMaxDepth = 128;

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in document order; the reader guarantees that keys are unique.
using Object = std::vector<Member>;

// A number that is not a 64-bit integer (a fraction, an exponent, or out of range), kept as its
// text: records here never take such numbers, and the text makes a clear error message.
struct OtherNumber {
    std::string text;
};

struct Value {
    // A negative integer is held as std::int64_t, a non-negative one as std::uint64_t.
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, OtherNumber, std::string, Array, Object> data;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
    const std::string* string() const { return std::get_if<std::string>(&data); }
    const Array* array() const { return std::get_if<Array>(&data); }
    const Object* object() const { return std::get_if<Object>(&data); }
};

// Overwrites every text of the tree (keys and strings, over their whole capacity) with zeros,
// for trees parsed from secret material.
void wipe(Value& v);

// A parsed tree that is wiped when it goes.
struct WipedValue {
    Value value;
    WipedValue() = default;
    explicit WipedValue(Value v) : value(std::move(v)) {}
    WipedValue(WipedValue&& o) noexcept : value(std::move(o.value)) { o.value = Value{}; }
    WipedValue& operator=(WipedValue&&) = delete;
    WipedValue(const WipedValue&) = delete;
    WipedValue& operator=(const WipedValue&) = delete;
    ~WipedValue() { wipe(value); }
};

// "null", "a boolean", "an integer", "a string", ... for error messages.
std::string describe(const Value& v);

// Reads one JSON value; only white space may follow it.
Result<Value> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// A text from outside, fit for an error message: JSON-quoted, cut to a sensible length.
std::string quote_for_message(std::string_view text);

// Errors of nested readers carry where they happened: "Key: missing field `down`".
Error at(std::string_view where, Error inner);

// ---- Scalars ----------------------------------------------------------------------------------

namespace detail {
Error integer_type_error(std::string_view field, std::string_view kind, const Value& v);
Error integer_range_error(std::string_view field, std::string_view kind, std::string_view value,
                          std::int64_t min, std::uint64_t max);
template <class Int>
constexpr std::string_view integer_kind() {
    constexpr bool s = std::is_signed_v<Int>;
    switch (sizeof(Int)) {
        case 1: return s ? "a signed 8-bit integer" : "an unsigned 8-bit integer";
        case 2: return s ? "a signed 16-bit integer" : "an unsigned 16-bit integer";
        case 4: return s ? "a signed 32-bit integer" : "an unsigned 32-bit integer";
        default: return s ? "a signed 64-bit integer" : "an unsigned 64-bit integer";
    }
}
}  // namespace detail

// An integer that must fit Int exactly: no fraction, no exponent, nothing out of range.
template <class Int>
Result<Int> to_int(const Value& v, std::string_view field) {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    constexpr auto kind = detail::integer_kind<Int>();
    constexpr std::int64_t min = static_cast<std::int64_t>(std::numeric_limits<Int>::min());
    constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
        if (*u <= max) return static_cast<Int>(*u);
        return std::unexpected(detail::integer_range_error(field, kind, std::to_string(*u), min, max));
    }
    if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
        if (*i >= min) return static_cast<Int>(*i);
        return std::unexpected(detail::integer_range_error(field, kind, std::to_string(*i), min, max));
    }
    return std::unexpected(detail::integer_type_error(field, kind, v));
}

Result<bool> to_bool(const Value& v, std::string_view field);
Result<std::string> to_string(const Value& v, std::string_view field);

// ---- Externally tagged enumerations -----------------------------------------------------------

// One variant as read: its index in the list of names and its data. The data is null for the
// string form ("Copy"); for the object form ({"Copy":null}, {"Paste":"x"}) it points to the member
// value inside the value that was read.
struct Tagged {
    std::size_t index = 0;
    std::string_view name;
    const Value* data = nullptr;
};

// Accepts the name as a string or an object with exactly one key; names are exact.
Result<Tagged> read_tagged(const Value& v, std::span<const std::string_view> names);
// A variant without data: the string form, or the object form whose value is null.
Status expect_no_data(const Tagged& t);
// A variant with data: the object form only.
Result<const Value*> expect_data(const Tagged& t);

// ---- Structures -------------------------------------------------------------------------------

enum class UnknownKeys { Skip, Refuse };
enum class ListForm { Refused, Allowed };

// The fields of a structure, found by name in an object or by position in a list that holds
// exactly one value per field. It points into the value it was read from.
class Fields {
public:
    static Result<Fields> read(const Value& v, std::span<const std::string_view> names, UnknownKeys unknown,
                               ListForm list);

    // The field's value, or null when it is absent.
    const Value* get(std::size_t index) const { return found_[index]; }
    // The field's value, or the error "missing field `name`".
    Result<const Value*> required(std::size_t index) const;
    std::string_view name(std::size_t index) const { return names_[index]; }

private:
    std::span<const std::string_view> names_;
    std::vector<const Value*> found_;
};

// ---- Writing ----------------------------------------------------------------------------------

// Appends the text as a JSON string: quotes, \" \\ \b \f \n \r \t, other control characters as
// \u00xx, everything else as it is. Invalid UTF-8 becomes U+FFFD, as nlohmann-json's "replace"
// error handler does, so that the output is always valid JSON.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

void append_uint(std::string& out, std::uint64_t n);
void append_int(std::string& out, std::int64_t n);
inline void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace tarnvex::json
