// The DNS message form used by mDNS. Packets come from the network, so the reader checks every
// length against what is left and follows compression pointers only backwards.
#include <cstring>

#include "host/src/mdns.h"

namespace tarnvex::mdns {

namespace {

// Counts the length byte of each label and the closing zero byte, not only the text.
constexpr std::size_t kMaxNameWire = 255;
constexpr std::size_t kMaxLabel = 63;
// A limit on all four sections together, tested before any entry is read.
constexpr std::size_t kMaxRecords = 512;

// Changes ASCII letters only and does not depend on the locale; other bytes compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over a packet it does not own, so the packet must outlive it. Every read checks the
// length before moving, which keeps pos_ at or below the size and left() from wrapping. After a
// failed read the position is not meant to be used again: callers give up the whole message.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t pos() const { return pos_; }
    std::size_t left() const { return data_.size() - pos_; }

    Result<std::uint8_t> u8() {
        if (left() < 1) return truncated();
        return data_[pos_++];
    }
    Result<std::uint16_t> u16() {
        if (left() < 2) return truncated();
        // Numbers in DNS messages have their high byte first.
        std::uint16_t v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    Result<std::uint32_t> u32() {
        auto hi = TX_TRY(u16());
        auto lo = TX_TRY(u16());
        return (std::uint32_t{hi} << 16) | lo;
    }
    Result<std::span<const std::uint8_t>> bytes(std::size_t n) {
        if (left() < n) return truncated();
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

    // A name at the current position; compression pointers may point anywhere before the label
    // that holds them, which rules out loops.
    Result<Name> name() {
        Name out;
        // Begins at 1 for the closing zero byte.
        std::size_t wire = 1;
        std::size_t at = pos_;
        bool jumped = false;
        for (;;) {
            if (at >= data_.size()) return truncated();
            std::uint8_t len = data_[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= data_.size()) return truncated();
                // The low 14 bits are an offset from the start of the packet: 0xC0 0x0C points to
                // byte 12.
                std::size_t target = (std::size_t{len & 0x3Fu} << 8) | data_[at + 1];
                if (target >= at) return fail("DNS name pointer does not point backwards");
                // Only the first pointer moves the cursor, to just after its two bytes, because
                // that is where the record goes on. Whatever is read after the jump lies elsewhere
                // in the packet.
                if (!jumped) pos_ = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            // Top bits 01 and 10 are refused here, so len is at most 63 from this point on.
            if (len & 0xC0) return fail("DNS name has an unknown label type");
            if (len == 0) {
                if (!jumped) pos_ = at + 1;
                return out;
            }
            wire += 1u + len;
            // This also ends a name that points back to its own first label, which the backwards
            // test lets through. With the label "a" at 12 and a pointer at 14 to 12, each round
            // adds 2 to wire, and the 128th label brings it to 257.
            if (wire > kMaxNameWire) return fail("DNS name is too long");
            if (at + 1 + len > data_.size()) return truncated();
            out.emplace_back(reinterpret_cast<const char*>(data_.data() + at + 1), len);
            at += 1u + len;
        }
    }

private:
    static std::unexpected<Error> truncated() { return fail("DNS message is truncated"); }
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Reads one record and leaves the cursor at the start of the next. The data is decoded by type,
// and every type must use up exactly the stated length.
Result<Record> read_record(Reader& r) {
    Record rec;
    rec.name = TX_TRY(r.name());
    rec.type = TX_TRY(r.u16());
    std::uint16_t klass = TX_TRY(r.u16());
    // mDNS uses the top bit of the class as the cache-flush mark, so the class itself is the low
    // 15 bits.
    rec.cache_flush = (klass & 0x8000) != 0;
    rec.klass = klass & 0x7FFF;
    rec.ttl = TX_TRY(r.u32());
    std::uint16_t rdlength = TX_TRY(r.u16());
    if (r.left() < rdlength) return fail("DNS record data is truncated");
    // The reads below are checked against the packet and not against this end, so the comparison
    // after the switch is needed to catch data that runs into the next record.
    const std::size_t end = r.pos() + rdlength;
    switch (rec.type) {
        case kTypeA: {
            if (rdlength != 4) return fail("DNS A record is not four bytes");
            auto b = TX_TRY(r.bytes(4));
            std::memcpy(rec.address.octets.data(), b.data(), 4);
            break;
        }
        case kTypePtr:
            rec.target = TX_TRY(r.name());
            break;
        case kTypeSrv:
            rec.priority = TX_TRY(r.u16());
            rec.weight = TX_TRY(r.u16());
            rec.port = TX_TRY(r.u16());
            rec.target = TX_TRY(r.name());
            break;
        case kTypeTxt:
            while (r.pos() < end) {
                std::uint8_t len = TX_TRY(r.u8());
                // With two data bytes, 5 and 'x', the string would need five bytes where one is
                // left, so it is refused even if the packet goes on.
                if (r.pos() + len > end) return fail("DNS TXT string overruns its record");
                auto b = TX_TRY(r.bytes(len));
                rec.txt.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
            }
            break;
        default: {
            // Other types, such as AAAA, are kept as plain bytes, so that put_record can write
            // them back unchanged.
            auto b = TX_TRY(r.bytes(rdlength));
            rec.raw.assign(b.begin(), b.end());
            break;
        }
    }
    // Catches data that is too long as well: a PTR with length 4 whose name is 1, 'b', 0 ends
    // after three bytes.
    if (r.pos() != end) return fail("DNS record data does not match its length");
    return rec;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// Writes the name in full, without compression pointers. A label must have 1 to 63 bytes, which is
// not tested here: a zero would end the name early and a larger length would read as another label
// type. name_from_text and Reader::name give only such labels.
void put_name(std::vector<std::uint8_t>& out, const Name& name) {
    for (const auto& label : name) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

void put_record(std::vector<std::uint8_t>& out, const Record& rec) {
    put_name(out, rec.name);
    put16(out, rec.type);
    put16(out, static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? 0x8000 : 0)));
    put32(out, rec.ttl);
    // The data is built apart because its length goes out before it.
    std::vector<std::uint8_t> data;
    switch (rec.type) {
        case kTypeA:
            data.assign(rec.address.octets.begin(), rec.address.octets.end());
            break;
        case kTypePtr:
            put_name(data, rec.target);
            break;
        case kTypeSrv:
            put16(data, rec.priority);
            put16(data, rec.weight);
            put16(data, rec.port);
            put_name(data, rec.target);
            break;
        case kTypeTxt:
            for (const auto& s : rec.txt) {
                // The length takes one byte, so a string may have at most 255 bytes.
                data.push_back(static_cast<std::uint8_t>(s.size()));
                data.insert(data.end(), s.begin(), s.end());
            }
            break;
        default:
            data = rec.raw;
            break;
    }
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

// Accepts a name with or without the final dot. Dots always separate labels, as there is no escape
// for a dot inside one. The root name "." is refused, since nothing is left once its dot is
// removed.
std::optional<Name> name_from_text(std::string_view text) {
    if (text.ends_with('.')) text.remove_suffix(1);
    Name name;
    std::size_t wire = 1;
    while (!text.empty()) {
        std::size_t dot = text.find('.');
        std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
        wire += 1 + label.size();
        name.emplace_back(label);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        // One final dot is already gone, so an empty rest means the text ended in two dots.
        if (text.empty()) return std::nullopt;
    }
    // Four labels of 63 bytes give 1 + 4 × 64 = 257 and are refused.
    if (name.empty() || wire > kMaxNameWire) return std::nullopt;
    return name;
}

std::string name_text(const Name& name) {
    std::string s;
    for (const auto& label : name) {
        s += label;
        s += '.';
    }
    return s.empty() ? "." : s;
}

bool same_name(const Name& a, const Name& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t j = 0; j < a[i].size(); ++j)
            if (lower(a[i][j]) != lower(b[i][j])) return false;
    }
    return true;
}

// Reads the header and then the entries its counts promise. One bad entry refuses the whole
// message, while bytes after the last entry are ignored.
Result<Message> parse_message(std::span<const std::uint8_t> packet) {
    Reader r(packet);
    Message m;
    m.id = TX_TRY(r.u16());
    m.flags = TX_TRY(r.u16());
    std::uint16_t counts[4];
    for (auto& c : counts) c = TX_TRY(r.u16());
    if (std::size_t{counts[0]} + counts[1] + counts[2] + counts[3] > kMaxRecords)
        return fail("DNS message has too many entries");
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        q.name = TX_TRY(r.name());
        q.type = TX_TRY(r.u16());
        std::uint16_t klass = TX_TRY(r.u16());
        // In a question the top bit of the class asks for a unicast response.
        q.unicast_response = (klass & 0x8000) != 0;
        q.klass = klass & 0x7FFF;
        m.questions.push_back(std::move(q));
    }
    for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        // The sections follow each other in the packet in the order of the counts; counts[0]
        // belongs to the questions.
        std::uint16_t n = counts[section == &m.answers ? 1 : section == &m.authorities ? 2 : 3];
        for (std::uint16_t i = 0; i < n; ++i) section->push_back(TX_TRY(read_record(r)));
    }
    return m;
}

// Writes the form parse_message reads, with the sections in the same order. The counts are 16 bits
// wide, so no section may have more than 65535 entries.
std::vector<std::uint8_t> encode_message(const Message& m) {
    std::vector<std::uint8_t> out;
    put16(out, m.id);
    put16(out, m.flags);
    put16(out, static_cast<std::uint16_t>(m.questions.size()));
    put16(out, static_cast<std::uint16_t>(m.answers.size()));
    put16(out, static_cast<std::uint16_t>(m.authorities.size()));
    put16(out, static_cast<std::uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        put_name(out, q.name);
        put16(out, q.type);
        put16(out, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& rec : *section) put_record(out, rec);
    return out;
}

}  // namespace tarnvex::mdns
