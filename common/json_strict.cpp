/*
 * Turns JSON text into a tree of Value nodes, reads typed records out of that tree, and writes
 * JSON strings and integers. parse hands nlohmann-json's SAX events to a TreeBuilder, which keeps
 * the open containers on its own stack and gives up the root, or the first recorded error, through
 * finish. The record helpers then work on the finished tree; Tagged and Fields hold pointers into
 * it, so the tree must outlive them. Keys and variant names from outside enter error messages
 * through quote_for_message, which shares its escaping with the writer.
 */
#include "common/json_strict.h"

#include "platform/secret.h"

#include <charconv>
#include <exception>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace tarnvex::json {

namespace {

// Builds the tree; every refusal of our own is made here, so that the parser stops at once.
class TreeBuilder {
public:
    // The limit counts open containers, so 0 still lets a lone scalar through but refuses an empty
    // list.
    explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    // Each event returns true to let the parser go on and false to stop it; scalars go straight to
    // add, which finds their place.
    bool null() { return add(Value{nullptr}); }
    bool boolean(bool b) { return add(Value{b}); }
    bool number_integer(std::int64_t n) { return add(Value{n}); }
    bool number_unsigned(std::uint64_t n) { return add(Value{n}); }
    // The library reports integers beyond 64 bits here as well as fractions and exponents. The
    // rounded double is dropped and the source text kept, so 1.0 can never pass for the integer 1.
    bool number_float(double, const std::string& text) { return add(Value{OtherNumber{text}}); }
    // The SAX interface hands strings over by mutable reference, so the text can be moved out
    // rather than copied.
    bool string(std::string& s) { return add(Value{std::move(s)}); }
    // The SAX interface demands this method, though JSON text has no binary event.
    bool binary(nlohmann::json::binary_t&) { return refuse("binary values are not JSON"); }

    // The parameter is an element count, which is not known ahead for JSON text and is therefore
    // ignored.
    bool start_object(std::size_t) { return open(Value{Object{}}); }
    bool start_array(std::size_t) { return open(Value{Array{}}); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Runs before the member's value arrives, with the object on top of the stack. The name waits
    // in the frame until add pairs it with the value.
    bool key(std::string& k) {
        Frame& f = stack_.back();
        Object& members = std::get<Object>(f.value.data);
        // A short object is searched directly; a long one gets a set, so that a half-megabyte
        // line of keys costs linear time.
        bool repeated = false;
        if (f.keys) {
            repeated = !f.keys->insert(k).second;
        } else {
            // The value of each earlier key has been added by now, so the members hold all the
            // keys seen so far in this object.
            for (const auto& m : members) {
                if (m.first == k) {
                    repeated = true;
                    break;
                }
            }
            // With 16 members stored, the 17th distinct key builds the set; from then on each key
            // costs one insertion, which also tells whether it was there.
            if (!repeated && members.size() >= 16) {
                f.keys = std::make_unique<std::unordered_set<std::string>>();
                for (const auto& m : members) f.keys->insert(m.first);
                // The current key is not among the members yet. Left out of the set, an immediate
                // second use of it would go unnoticed.
                f.keys->insert(k);
            }
        }
        if (repeated) return refuse("duplicate key " + quote_for_message(k));
        f.key = std::move(k);
        return true;
    }

    // The library reports syntax errors and number overflow through this call instead of throwing,
    // so both get the same trimming.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ...; last read: '...'"
        // loses its tag and the echo of the raw input, which may be neither short nor UTF-8.
        std::string text = e.what();
        if (auto p = text.find("] "); p != std::string::npos && text.starts_with("[json.exception")) {
            text.erase(0, p + 2);
        }
        if (auto p = text.find("; last read:"); p != std::string::npos) text.erase(p);
        // Some messages quote a whole token, such as a number of half a megabyte.
        constexpr std::size_t kMax = 200;
        // At most 200 bytes are kept; the cut steps back over continuation bytes so that no
        // character is split. With the dots and the prefix added by refuse's caller the message
        // stays within 217 bytes.
        if (text.size() > kMax) {
            std::size_t cut = kMax;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            text.resize(cut);
            text += "...";
        }
        return refuse("invalid JSON: " + text);
    }

    // Moves the tree out, so it is to be called once, after the parser has returned.
    Result<Value> finish(bool ok) {
        // A recorded refusal wins over the parser's flag; the plain text serves only when parsing
        // failed without a message.
        if (!ok || !error_.empty()) return fail(error_.empty() ? std::string("invalid JSON") : error_);
        if (!root_) return fail("invalid JSON: no value");
        return std::move(*root_);
    }

private:
    // One container that is still open. The key is used by objects only, and the set stays null
    // for lists and short objects.
    struct Frame {
        Value value;
        std::string key;
        std::unique_ptr<std::unordered_set<std::string>> keys;
    };

    // Keeps the first message, since a later one would only follow from it, and returns the false
    // that stops the parser.
    bool refuse(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    bool open(Value v) {
        // Checked before the push: with a limit of 128, the 128th container opens and the 129th is
        // refused.
        if (stack_.size() >= max_depth_) {
            return refuse("invalid JSON: nested deeper than " + std::to_string(max_depth_) + " levels");
        }
        stack_.push_back(Frame{std::move(v), {}, nullptr});
        return true;
    }

    // The container must leave the stack before it is added, so that add sees its parent on top,
    // or an empty stack if it is the root.
    bool close() {
        Value v = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(v));
    }

    bool add(Value v) {
        if (stack_.empty()) {
            // Nothing is open, so this value is the whole document.
            root_ = std::make_unique<Value>(std::move(v));
            return true;
        }
        Frame& f = stack_.back();
        if (auto* a = std::get_if<Array>(&f.value.data)) {
            a->push_back(std::move(v));
        } else {
            std::get<Object>(f.value.data).emplace_back(std::move(f.key), std::move(v));
            // A moved-from string has an unspecified value; clearing it leaves the frame ready for
            // the next key.
            f.key.clear();
        }
        return true;
    }

    std::size_t max_depth_;
    // Innermost container last. Nesting grows this vector rather than the call stack.
    std::vector<Frame> stack_;
    // Null until the outermost value is complete.
    std::unique_ptr<Value> root_;
    std::string error_;
};

std::string join_names(std::span<const std::string_view> names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += "`";
        s += names[i];
        s += "`";
    }
    return s;
}

}  // namespace

// Every failure comes back as an error Result; on success the caller owns the tree, which keeps no
// reference to the text.
Result<Value> parse(std::string_view text, std::size_t max_depth) {
    // The lexer takes a zero byte for the end of the input, which would let anything after it
    // through; no JSON text holds one.
    if (auto z = text.find('\0'); z != std::string_view::npos) {
        return fail("invalid JSON: a zero byte at offset " + std::to_string(z));
    }
    TreeBuilder builder(max_depth);
    try {
        // The strict flag makes the parser demand the end of the input after the value, so
        // `{"a":1}{}` fails; with comments not ignored, `//` is a syntax error.
        bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
        return builder.finish(ok);
    } catch (const std::exception& e) {
        // An exception such as a failed allocation becomes an error here instead of leaving parse.
        return fail(std::string("invalid JSON: ") + e.what());
    }
}

// Integers and other numbers are shown by value, while strings and containers are named by kind
// only, so their content stays out of messages. std::visit needs an overload for each alternative
// of Value.
std::string describe(const Value& v) {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool) const { return "a boolean"; }
        std::string operator()(std::int64_t n) const { return "the integer " + std::to_string(n); }
        std::string operator()(std::uint64_t n) const { return "the integer " + std::to_string(n); }
        std::string operator()(const OtherNumber& n) const {
            // Number text from the parser is plain ASCII, so a cut at 40 bytes splits no
            // character.
            std::string t = n.text.size() > 40 ? n.text.substr(0, 40) + "..." : n.text;
            return "the number " + t;
        }
        std::string operator()(const std::string&) const { return "a string"; }
        std::string operator()(const Array&) const { return "a list"; }
        std::string operator()(const Object&) const { return "an object"; }
    };
    return std::visit(Visitor{}, v.data);
}

std::string quote_for_message(std::string_view text) {
    // The limit applies before escaping: 64 control characters grow to 384 bytes plus the two
    // quotes.
    constexpr std::size_t kMax = 64;
    if (text.size() <= kMax) return quote(text);
    std::size_t cut = kMax;
    // Cut before a continuation byte never splits a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string s = quote(text.substr(0, cut));
    // Goes in before the closing quote, so the dots stand inside the quoted text.
    s.insert(s.size() - 1, "...");
    return s;
}

// Each outer reader puts its own place in front, so nested calls read from the outside in, as in
// `A: B: message`.
Error at(std::string_view where, Error inner) {
    inner.message = std::string(where) + ": " + inner.message;
    return inner;
}

namespace detail {

// An empty field name gives no prefix at all, which suits values that are not part of a structure.
static std::string field_prefix(std::string_view field) {
    return field.empty() ? std::string() : "`" + std::string(field) + "`: ";
}

Error integer_type_error(std::string_view field, std::string_view kind, const Value& v) {
    return make_error(field_prefix(field) + "expected " + std::string(kind) + ", found " + describe(v));
}

// The offending value comes as text because it may be signed or unsigned; the bounds have
// different types so that both the lowest int64 and the highest uint64 fit.
Error integer_range_error(std::string_view field, std::string_view kind, std::string_view value,
                          std::int64_t min, std::uint64_t max) {
    return make_error(field_prefix(field) + std::string(value) + " does not fit " + std::string(kind) + " (" +
                      std::to_string(min) + " to " + std::to_string(max) + ")");
}

}  // namespace detail

// Nothing is converted: 0, 1 and "true" are all refused.
Result<bool> to_bool(const Value& v, std::string_view field) {
    if (const auto* b = std::get_if<bool>(&v.data)) return *b;
    return fail(detail::field_prefix(field) + "expected a boolean, found " + describe(v));
}

Result<std::string> to_string(const Value& v, std::string_view field) {
    // Returns a copy, which may outlive the tree.
    if (const auto* s = v.string()) return *s;
    return fail(detail::field_prefix(field) + "expected a string, found " + describe(v));
}

Result<Tagged> read_tagged(const Value& v, std::span<const std::string_view> names) {
    std::string_view name;
    const Value* data = nullptr;
    if (const auto* s = v.string()) {
        name = *s;
    } else if (const auto* o = v.object()) {
        // An empty object is refused here too, which is what makes front() valid below.
        if (o->size() != 1) {
            return fail("expected an object with exactly one key, the variant name, found " +
                        std::to_string(o->size()) + " keys");
        }
        name = o->front().first;
        data = &o->front().second;
    } else {
        return fail("expected a variant name or an object with one key, found " + describe(v));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The returned name is the caller's entry, not the view into the tree; the match is exact,
        // including case.
        if (names[i] == name) return Tagged{i, names[i], data};
    }
    return fail("unknown variant " + quote_for_message(name) + ", expected one of " + join_names(names));
}

Status expect_no_data(const Tagged& t) {
    // A null pointer means the string form, is_null the object form with a JSON null; both count
    // as no data.
    if (t.data == nullptr || t.data->is_null()) return {};
    return fail("variant `" + std::string(t.name) + "` takes no data, found " + describe(*t.data));
}

Result<const Value*> expect_data(const Tagged& t) {
    // Only the string form fails. `{"Copy":null}` does carry data here, namely a JSON null.
    if (t.data == nullptr) return fail("variant `" + std::string(t.name) + "` needs data, found only its name");
    return t.data;
}

Result<Fields> Fields::read(const Value& v, std::span<const std::string_view> names, UnknownKeys unknown,
                            ListForm list) {
    Fields f;
    f.names_ = names;
    // One slot per name, at the same index; a null pointer means absent. The names are only
    // viewed, so the caller's table must outlive the result.
    f.found_.assign(names.size(), nullptr);
    if (const auto* o = v.object()) {
        for (const auto& [key, value] : *o) {
            std::size_t i = 0;
            while (i < names.size() && names[i] != key) ++i;
            if (i < names.size()) {
                f.found_[i] = &value;  // keys are unique: the parser refused repeats
            } else if (unknown == UnknownKeys::Refuse) {
                return fail("unknown field " + quote_for_message(key) + ", expected " + join_names(names));
            }
        }
        // Absent fields are no error at this point; callers find out through get or required.
        return f;
    }
    if (const auto* a = v.array(); a && list == ListForm::Allowed) {
        // Position alone identifies a value here, so a shorter or longer list is refused and an
        // accepted one leaves no slot empty.
        if (a->size() != names.size()) {
            return fail("expected a list of " + std::to_string(names.size()) + " values (" + join_names(names) +
                        "), found " + std::to_string(a->size()));
        }
        for (std::size_t i = 0; i < a->size(); ++i) f.found_[i] = &(*a)[i];
        return f;
    }
    return fail(std::string(list == ListForm::Allowed ? "expected an object or a list" : "expected an object") +
                ", found " + describe(v));
}

Result<const Value*> Fields::required(std::size_t index) const {
    // A field given as JSON null counts as present. The index must be a position in the names
    // passed to read.
    if (found_[index] == nullptr) return fail("missing field `" + std::string(names_[index]) + "`");
    return found_[index];
}

// ---- Writing ----------------------------------------------------------------------------------

namespace {

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 with `bad` set to the
// number of bytes to drop: the lead byte alone, or the lead and the continuation bytes that were
// valid before the sequence broke off (the byte that broke it is looked at again).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80; they fall to
    // the last branch, as do lone continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= text.size()) {
            bad = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(text[i + k]);
        // The narrowed range holds for the second byte only. E0 80 80 breaks at k = 1 and drops
        // one byte, while E2 82 7A breaks at k = 2, drops two and leaves the 7A to be read as `z`.
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
    }
    return len;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_sequence(text, i, bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Room for the text and two quotes, enough when nothing is escaped; escapes may still make the
    // string grow.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            std::size_t len = utf8_sequence(text, i, bad);
            if (len) {
                out.append(text.substr(i, len));
                i += len;
            } else {
                // The bytes of U+FFFD, written once per broken sequence. The skip is at least one
                // byte, so the loop always moves on.
                out += "\xEF\xBF\xBD";
                i += bad;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string quote(std::string_view text) {
    std::string s;
    append_string(s, text);
    return s;
}

void append_uint(std::string& out, std::uint64_t n) {
    // The longest uint64 has 20 digits, so the conversion cannot run out of room. to_chars writes
    // no terminator; r.ptr marks the end.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t n) {
    // The lowest int64 takes 20 characters with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

namespace {
void wipe_text(std::string& s) {
    // Growing to the present capacity does not reallocate, and it brings the spare bytes, where
    // older text may remain, within the range being wiped.
    s.resize(s.capacity());
    if (!s.empty()) secure_wipe(s.data(), s.size());
    s.clear();
}
}  // namespace

// Recurses as deep as the tree is nested, which parse bounds by its limit. Containers keep their
// elements, and integers and booleans keep their values.
void wipe(Value& v) {
    if (auto* s = std::get_if<std::string>(&v.data)) {
        wipe_text(*s);
    } else if (auto* n = std::get_if<OtherNumber>(&v.data)) {
        wipe_text(n->text);
    } else if (auto* a = std::get_if<Array>(&v.data)) {
        for (auto& e : *a) wipe(e);
    } else if (auto* o = std::get_if<Object>(&v.data)) {
        for (auto& [k, e] : *o) {
            wipe_text(k);
            wipe(e);
        }
    }
}

}  // namespace tarnvex::json
