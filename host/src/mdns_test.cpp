#include "host/src/mdns.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "tests/support/mdns_querier.h"

namespace tarnvex {
namespace {

using namespace mdns;
using namespace std::chrono_literals;
using test_mdns::Querier;

Name name(std::string_view text) { return name_from_text(text).value(); }

// A message with an entry in every section, so that a round trip covers all four counts.
// service_records gives PTR, SRV, TXT and A in that order; the PTR becomes the answer and the rest
// the additionals.
Message sample() {
    Message m;
    m.id = 0x1234;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.questions.push_back({name("_tarnvex._tcp.local."), kTypePtr, kClassIn, true});
    MdnsService s{"Key-0A1B2C3D", "_tarnvex._tcp.local.", "Key-0A1B2C3D.local.", Ipv4{{192, 168, 1, 10}}, 8155,
                  {{"hint", "0123456789abcdef01234567"}}};
    auto records = MdnsResponder::service_records(s);
    m.answers = {records[0]};
    m.additionals = {records[1], records[2], records[3]};
    Record aaaa;
    aaaa.name = name("Key-0A1B2C3D.local.");
    aaaa.type = kTypeAaaa;
    aaaa.ttl = 120;
    // The message code has no decoding of its own for AAAA, so this record tests the path that
    // carries raw bytes.
    aaaa.raw.assign(16, 0xab);
    m.authorities = {aaaa};
    return m;
}

// Compares names without regard to letter case. Priority and weight are not compared, so a change
// to those two would pass here.
void expect_same(const Record& a, const Record& b) {
    EXPECT_TRUE(same_name(a.name, b.name)) << name_text(a.name);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.klass, b.klass);
    EXPECT_EQ(a.cache_flush, b.cache_flush);
    EXPECT_EQ(a.ttl, b.ttl);
    EXPECT_TRUE(same_name(a.target, b.target));
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.txt, b.txt);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.raw, b.raw);
}

TEST(Mdns, MessageRoundTrip) {
    Message m = sample();
    auto bytes = encode_message(m);
    auto back = parse_message(bytes);
    ASSERT_TRUE(back) << flatten(back.error());
    EXPECT_EQ(back->id, 0x1234);
    EXPECT_EQ(back->flags, m.flags);
    ASSERT_EQ(back->questions.size(), 1u);
    EXPECT_TRUE(back->questions[0].unicast_response);
    EXPECT_EQ(name_text(back->questions[0].name), "_tarnvex._tcp.local.");
    ASSERT_EQ(back->answers.size(), 1u);
    ASSERT_EQ(back->additionals.size(), 3u);
    ASSERT_EQ(back->authorities.size(), 1u);
    expect_same(back->answers[0], m.answers[0]);
    for (int i = 0; i < 3; ++i) expect_same(back->additionals[i], m.additionals[i]);
    expect_same(back->authorities[0], m.authorities[0]);
}

TEST(Mdns, Names) {
    EXPECT_EQ(name_text(name("Win-0123ABCD.local")), "Win-0123ABCD.local.");
    EXPECT_TRUE(same_name(name("_TARNVEX._tcp.LOCAL."), name("_tarnvex._tcp.local.")));
    EXPECT_FALSE(same_name(name("a.local."), name("b.local.")));
    EXPECT_FALSE(same_name(name("a.b.local."), name("a.local.")));
    // The first two have no label left once a final dot is removed, the next two hold an empty
    // label, and the last has a label one byte over the limit of 63.
    for (std::string bad : std::vector<std::string>{"", ".", "a..local.", ".local.", std::string(64, 'x') + ".local."})
        EXPECT_FALSE(name_from_text(bad)) << bad;
    // Each label is allowed by itself, but on the wire the name takes 4 × 64 + 1 = 257 bytes, two
    // over the limit.
    std::string long_name;
    for (int i = 0; i < 4; ++i) long_name += std::string(63, 'a') + ".";
    EXPECT_FALSE(name_from_text(long_name));
}

// Compressed names, as other responders send them.
TEST(Mdns, ReadsCompressedNames) {
    // The 12 header bytes: flags 0x8400, for an authoritative response, and a single answer. The
    // first name therefore starts at offset 12.
    std::vector<std::uint8_t> p = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    // Answer: _tarnvex._tcp.local PTR -> Win-1.<pointer to offset 12>
    const std::size_t type_at = p.size();
    for (std::string_view label : {"_tarnvex", "_tcp", "local"}) {
        p.push_back(static_cast<std::uint8_t>(label.size()));
        p.insert(p.end(), label.begin(), label.end());
    }
    p.push_back(0);
    // The lifetime 0x1194 is 4500 seconds. The data length of 8 is the length byte, the five
    // letters of the label and the two pointer bytes.
    p.insert(p.end(), {0, kTypePtr, 0, 1, 0, 0, 0x11, 0x94, 0, 8});
    p.insert(p.end(), {5, 'W', 'i', 'n', '-', '1', 0xC0, static_cast<std::uint8_t>(type_at)});
    auto m = parse_message(p);
    ASSERT_TRUE(m) << flatten(m.error());
    ASSERT_EQ(m->answers.size(), 1u);
    // The target goes on through the pointer into the first name, yet the cursor must stop just
    // after the pointer, or the record would not match its length.
    EXPECT_EQ(name_text(m->answers[0].target), "Win-1._tarnvex._tcp.local.");
    EXPECT_EQ(m->answers[0].ttl, 4500u);
}

TEST(Mdns, RefusesMalformedPackets) {
    // Only the low byte of each count is filled in, which is enough for the 0 and 1 used here.
    auto header = [](std::uint16_t qd, std::uint16_t an) {
        return std::vector<std::uint8_t>{0, 0, 0, 0, 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
                                         0, 0, 0, 0};
    };
    // Takes the header by value, so each case builds its own packet.
    auto with = [](std::vector<std::uint8_t> a, std::initializer_list<std::uint8_t> b) {
        a.insert(a.end(), b);
        return a;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
    };
    // Each packet should break one rule. A pointer at 12 to 12 or to 20 does not go backwards. The
    // pointer behind the label 'a' does, from 14 to 12, and is refused only because the name grows
    // past 255 bytes as it repeats. In the last case the question count of 65535 is over the limit
    // on entries.
    std::vector<Case> cases = {
        {"short header", {0, 1, 2}},
        {"question missing", header(1, 0)},
        {"pointer to itself", with(header(1, 0), {0xC0, 12, 0, 1, 0, 1})},
        {"pointer forwards", with(header(1, 0), {0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"pointer loop through a label", with(header(1, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
        {"extended label type", with(header(1, 0), {0x41, 'a', 0, 0, 1, 0, 1})},
        {"label past the end", with(header(1, 0), {9, 'a', 'b'})},
        {"no type after name", with(header(1, 0), {1, 'a', 0, 0})},
        {"A of five bytes", with(header(0, 1), {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5})},
        {"data longer than the packet", with(header(0, 1), {1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 9, 1})},
        {"TXT string overruns", with(header(0, 1), {1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'x'})},
        {"PTR name shorter than its data",
         with(header(0, 1), {1, 'a', 0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 4, 1, 'b', 0, 0})},
        {"too many entries", {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
    };
    std::vector<std::uint8_t> long_name = header(1, 0);
    // The limit is passed at the fourth label, where the length reaches 257. The zero byte, type
    // and class added afterwards make the packet complete, so the length is the only reason to
    // refuse it.
    for (int i = 0; i < 5; ++i) {
        long_name.push_back(63);
        long_name.insert(long_name.end(), 63, 'a');
    }
    long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
    cases.push_back({"name over 255 bytes", long_name});
    for (const auto& c : cases) EXPECT_FALSE(parse_message(c.packet)) << c.what;

    // Every prefix of a valid packet, and every single-byte change, is read or refused cleanly.
    auto bytes = encode_message(sample());
    // The header's counts promise every entry, so a packet cut short anywhere, even by one byte,
    // must fail.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(parse_message(std::span<const std::uint8_t>(bytes.data(), n))) << n;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        for (std::uint8_t v : {0x00, 0x3F, 0xC0, 0xFF}) {
            // Four values are tried in each place: zero, the longest label length, and two that
            // start a compression pointer. Some changes leave a valid message, so the result is
            // not tested; what counts is that parsing returns, above all when run with a memory
            // checker.
            auto changed = bytes;
            changed[i] = v;
            (void)parse_message(changed);
        }
}

TEST(Mdns, HintAndTxt) {
    const std::string viewer = "0123456789abcdef0123456789abcdef";
    // The fixed value holds the derivation in place: a change to it would break matching between
    // programs that compute the hint differently. The next check shows that the instance name
    // takes part in it.
    EXPECT_EQ(nearby_hint(viewer, "Key-0A1B2C3D"), "a2e68068cc3df04fde64042e");
    EXPECT_NE(nearby_hint(viewer, "Key-0A1B2C3E"), nearby_hint(viewer, "Key-0A1B2C3D"));

    MdnsService s{"Win-0A1B2C3D", "_tarnvex._tcp.local.", "Win-0A1B2C3D.local.", Ipv4{{10, 0, 0, 2}}, 9000, {}};
    auto records = MdnsResponder::service_records(s);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].type, kTypePtr);
    EXPECT_EQ(name_text(records[0].target), "Win-0A1B2C3D._tarnvex._tcp.local.");
    // Many hosts may answer for the same service type, so the PTR record is shared. A cache-flush
    // mark on it would make listeners drop the other hosts' entries.
    EXPECT_FALSE(records[0].cache_flush);
    EXPECT_EQ(records[1].type, kTypeSrv);
    EXPECT_EQ(records[1].port, 9000);
    EXPECT_EQ(name_text(records[1].target), "Win-0A1B2C3D.local.");
    EXPECT_EQ(records[2].type, kTypeTxt);
    // No property: the one empty string that every TXT record must hold.
    EXPECT_EQ(records[2].txt, std::vector<std::string>{""});
    EXPECT_EQ(records[3].type, kTypeA);
    EXPECT_EQ(records[3].address, (Ipv4{{10, 0, 0, 2}}));
}

// Gives each test its own port and short intervals, which keeps it apart from an mDNS service
// already running on the machine's port 5353.
class MdnsLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        options_.port = test_mdns::free_udp_port();
        options_.announcements = 2;
        options_.announce_interval = 100ms;
        options_.repeat_interval = 0ms;
    }
    LanAddress lo_{std::nullopt, Ipv4{{127, 0, 0, 1}}, Ipv4{{255, 0, 0, 0}}, 8};
    MdnsOptions options_;
};

TEST_F(MdnsLoopback, AnnouncesAnswersAndSaysGoodbye) {
    // Opened before the announcement, because a multicast message is not kept for a socket that
    // joins later.
    Querier group(options_.port, lo_.address);
    Querier plain(0, lo_.address);
    const std::string viewer = "0123456789abcdef0123456789abcdef";
    auto announced = announce_nearby(lo_, 8155, "Key-0A1B2C3D", viewer, options_);
    ASSERT_TRUE(announced) << flatten(announced.error());

    // Two announcements, each with the four records.
    for (int i = 0; i < 2; ++i) {
        auto m = group.next_response(2s);
        ASSERT_TRUE(m) << "announcement " << i;
        auto records = test_mdns::by_type(*m);
        // The count is tested beside the map by type, since a second record of the same type might
        // not show in the map.
        ASSERT_EQ(m->answers.size(), 4u);
        EXPECT_EQ(name_text(records.at(kTypePtr).target), "Key-0A1B2C3D._tarnvex._tcp.local.");
        EXPECT_EQ(records.at(kTypeSrv).port, 8155);
        EXPECT_EQ(name_text(records.at(kTypeSrv).target), "Key-0A1B2C3D.local.");
        EXPECT_EQ(records.at(kTypeTxt).txt, std::vector<std::string>{"hint=" + nearby_hint(viewer, "Key-0A1B2C3D")});
        EXPECT_EQ(records.at(kTypeA).address, lo_.address);
        EXPECT_GT(records.at(kTypeA).ttl, 0u);
    }

    // A plain DNS client gets a direct answer with its id, its question and short lifetimes.
    auto reply = plain.ask(options_.port, 0x5151, {{name("_tarnvex._tcp.local."), kTypePtr}}, {}, 2s);
    ASSERT_TRUE(reply);
    // A plain client matches a reply to its query by the id and the question, so both must come
    // back.
    EXPECT_EQ(reply->id, 0x5151);
    ASSERT_EQ(reply->questions.size(), 1u);
    ASSERT_EQ(reply->answers.size(), 1u);
    EXPECT_EQ(reply->answers[0].type, kTypePtr);
    EXPECT_EQ(reply->additionals.size(), 3u);
    for (const auto& r : reply->additionals) {
        // A plain client does not follow later mDNS updates, so it should not keep the records
        // long. It would also take the cache-flush bit for part of the class, so that bit must be
        // clear.
        EXPECT_LE(r.ttl, 10u);
        EXPECT_FALSE(r.cache_flush);
    }

    // Host and instance names, in any letter case.
    auto a = plain.ask(options_.port, 7, {{name("KEY-0a1b2c3d.LOCAL."), kTypeA}}, {}, 2s);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->answers.size(), 1u);
    EXPECT_EQ(a->answers[0].address, lo_.address);
    auto srv = plain.ask(options_.port, 8, {{name("Key-0A1B2C3D._tarnvex._tcp.local."), kTypeSrv}}, {}, 2s);
    ASSERT_TRUE(srv);
    ASSERT_EQ(srv->answers.size(), 1u);
    EXPECT_EQ(srv->answers[0].port, 8155);
    // The SRV answer brings the address of its target along, which saves the client a second
    // query.
    ASSERT_EQ(srv->additionals.size(), 1u);
    EXPECT_EQ(srv->additionals[0].type, kTypeA);

    // Names that are not ours, types we do not have, a known answer and garbage get nothing.
    plain.send_raw(options_.port, {1, 2, 3, 4, 5});
    // The five bytes sent just before are too few for a header. That the responder still works
    // after them is shown by the later queries that do get an answer.
    EXPECT_FALSE(plain.ask(options_.port, 9, {{name("_other._tcp.local."), kTypePtr}}, {}, 300ms));
    EXPECT_FALSE(plain.ask(options_.port, 10, {{name("Key-0A1B2C3D.local."), kTypeAaaa}}, {}, 300ms));
    // Only the first record, the PTR, is taken, so the empty property list makes no difference.
    // Sent along with its full lifetime, it tells the responder that the asker already has the
    // answer.
    Record known = MdnsResponder::service_records({"Key-0A1B2C3D", "_tarnvex._tcp.local.", "Key-0A1B2C3D.local.",
                                                   lo_.address, 8155, {}})[0];
    EXPECT_FALSE(plain.ask(options_.port, 11, {{name("_tarnvex._tcp.local."), kTypePtr}}, {known}, 300ms));
    // A known answer holds back the reply only while at least half of its lifetime is left. With
    // 100 seconds it is close to running out, so the responder must answer again.
    known.ttl = 100;
    EXPECT_TRUE(plain.ask(options_.port, 12, {{name("_tarnvex._tcp.local."), kTypePtr}}, {known}, 2s));

    // A multicast query from the mDNS port gets a multicast answer.
    group.send_query_to_group(options_.port, {{name("_tarnvex._tcp.local."), kTypePtr}});
    // Both announcements were read above and the direct replies went to the other socket, so the
    // next message here is the answer to this query.
    auto multicast = group.next_response(2s);
    ASSERT_TRUE(multicast);
    ASSERT_EQ(multicast->answers.size(), 1u);
    EXPECT_EQ(multicast->answers[0].type, kTypePtr);
    EXPECT_EQ(multicast->additionals.size(), 3u);
    // Multicast responses carry id 0, unlike the direct reply, which repeats the id of its query.
    EXPECT_EQ(multicast->id, 0);

    // Dropping the handle withdraws every record.
    group.drain();
    // Assigning an error destroys the announcement held in the result, and that sends the goodbye.
    announced = fail("gone");
    auto bye = group.next_response(2s);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->answers.size(), 4u);
    for (const auto& r : bye->answers) EXPECT_EQ(r.ttl, 0u);
}

TEST_F(MdnsLoopback, CodeInvitationHasNoProperty) {
    Querier group(options_.port, lo_.address);
    auto announced = announce_nearby(lo_, 9000, "Win-00000001", std::nullopt, options_);
    ASSERT_TRUE(announced) << flatten(announced.error());
    auto m = group.next_response(2s);
    ASSERT_TRUE(m);
    EXPECT_EQ(test_mdns::by_type(*m).at(kTypeTxt).txt, std::vector<std::string>{""});
}

TEST_F(MdnsLoopback, RefusesBadInput) {
    auto r = MdnsResponder::start(options_);
    ASSERT_TRUE(r);
    MdnsService s{"Win-1", "_tarnvex._tcp.local.", "Win-1.local.", lo_.address, 9000, {}};
    // Not yet restricted to an interface.
    EXPECT_FALSE((*r)->register_service(s));
    // Registration needs the interface first, as the refusal above shows; from here on only the
    // service itself can be at fault.
    ASSERT_TRUE((*r)->restrict_to(lo_));
    // The instance name becomes a single DNS label, which may have at most 63 bytes.
    s.instance = std::string(64, 'x');
    EXPECT_FALSE((*r)->register_service(s));
    s.instance = "Win-1";
    // A property is sent as key=value and split at the first '=', so a key that contains one could
    // not be read back.
    s.txt = {{"a=b", "c"}};
    EXPECT_FALSE((*r)->register_service(s));
    s.txt = {};
    // Succeeds after two refusals, so a refused service must leave nothing registered. The same
    // service a second time is then refused as a duplicate.
    EXPECT_TRUE((*r)->register_service(s));
    EXPECT_FALSE((*r)->register_service(s));
    // An address this machine does not have cannot be joined.
    auto other = MdnsResponder::start(options_);
    ASSERT_TRUE(other);
    EXPECT_FALSE((*other)->restrict_to(LanAddress{std::nullopt, Ipv4{{10, 254, 253, 252}}, Ipv4{{255, 0, 0, 0}}, 8}));
}

}  // namespace
}  // namespace tarnvex
