// A one-service mDNS responder on standalone Asio: one UDP socket on the mDNS port, the group
// joined on one interface address, answers for our own names only.
#include "host/src/mdns.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cstring>
#include <thread>

#include "common/helpers.h"
#include "platform/random.h"

namespace tarnvex {

using namespace mdns;

namespace {

// Used for the SRV and A records, which depend on the host; PTR and TXT use the longer service
// value. Known-answer suppression works on half of these, so an asker must still hold an SRV for
// at least 60 seconds to silence it.
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kServiceTtl = 4500;
// Legacy unicast answers are kept short-lived in the asker's cache.
constexpr std::uint32_t kLegacyTtl = 10;
// Size of the single receive buffer, and so the largest packet that can be read whole.
constexpr std::size_t kMaxPacket = 9000;

// Keeps the numeric system code next to the message text, then adds what was being attempted.
Error asio_error(const std::error_code& ec, std::string what) {
    Error e = make_error(ec.message());
    e.os_code = ec.value();
    return with_context(std::move(e), std::move(what));
}

// Both bounds are included. For 20 to 120 the span is 101 values, so a random byte of 255 gives
// 255 % 101 = 53 and a delay of 73 ms. One byte cannot cover a span above 256. If no random byte
// is available, the lower bound is used.
std::chrono::milliseconds random_delay(int lo, int hi) {
    std::array<std::byte, 1> b{};
    if (!random_bytes(b)) return std::chrono::milliseconds(lo);
    return std::chrono::milliseconds(lo + static_cast<int>(std::to_integer<unsigned>(b[0])) % (hi - lo + 1));
}

// Compares name, type and data but not the time to live, which the caller weighs separately. Types
// this responder does not publish never match.
bool same_record(const Record& a, const Record& b) {
    if (a.type != b.type || !same_name(a.name, b.name)) return false;
    switch (a.type) {
        case kTypePtr:
            return same_name(a.target, b.target);
        case kTypeSrv:
            return a.port == b.port && a.priority == b.priority && a.weight == b.weight &&
                   same_name(a.target, b.target);
        case kTypeTxt:
            return a.txt == b.txt;
        case kTypeA:
            return a.address == b.address;
        default:
            return false;
    }
}

}  // namespace

// State shared by the handlers. Once the thread runs, they all execute on it one at a time, which
// is why there are no locks; other threads must go through asio::post, as stop does. Records are
// referred to by index, so the vector must not be reordered or resized while serving.
struct MdnsResponder::Impl {
    MdnsOptions options;
    asio::io_context io;
    asio::ip::udp::socket socket{io};
    asio::steady_timer announce_timer{io};
    asio::steady_timer reply_timer{io};
    asio::steady_timer retry_timer{io};
    bool reply_armed = false;
    std::optional<LanAddress> lan;
    std::vector<Record> records;
    // When each record was last multicast, so that no record goes out more than once a second.
    std::vector<std::chrono::steady_clock::time_point> last_multicast;
    // Records waiting for reply_timer: these go into the answer section, those in pending_extra
    // into the additional section.
    std::vector<std::size_t> pending;
    std::vector<std::size_t> pending_extra;
    int announcements_left = 0;
    std::array<std::uint8_t, kMaxPacket> buffer{};
    // Filled in by the pending receive, so it has to live as long as that operation; the same
    // holds for buffer.
    asio::ip::udp::endpoint sender;
    std::thread thread;
    bool registered = false;

    asio::ip::udp::endpoint group() const {
        return {asio::ip::address_v4(options.group.value()), options.port};
    }

    void send(const Message& m, const asio::ip::udp::endpoint& to) {
        auto bytes = encode_message(m);
        std::error_code ec;
        // The error is dropped on purpose: a failed send has the same effect as a lost UDP
        // datagram, and askers repeat their queries.
        socket.send_to(asio::buffer(bytes), to, 0, ec);
    }

    // Multicast and mDNS unicast replies keep the id 0; a plain DNS client needs its own id back
    // to match the reply.
    Message response(std::uint16_t id = 0) const {
        Message m;
        m.id = id;
        m.flags = kFlagResponse | kFlagAuthoritative;
        return m;
    }

    // Sends the records to the group; goodbye sends them with a time to live of 0.
    void multicast(const std::vector<std::size_t>& answers, const std::vector<std::size_t>& extra = {},
                   bool goodbye = false) {
        Message m = response();
        auto now = std::chrono::steady_clock::now();
        for (auto* part : {&answers, &extra})
            for (std::size_t i : *part) {
                // Works on a copy, because a goodbye must not change the stored time to live.
                Record r = records[i];
                if (goodbye) r.ttl = 0;
                (part == &answers ? m.answers : m.additionals).push_back(std::move(r));
                // Additional records are stamped too, so they also count against the
                // once-per-interval limit.
                last_multicast[i] = now;
            }
        if (!m.answers.empty()) send(m, group());
    }

    std::vector<std::size_t> all() const {
        std::vector<std::size_t> v;
        for (std::size_t i = 0; i < records.size(); ++i) v.push_back(i);
        return v;
    }

    // Sends first and counts afterwards: with 2 announcements 1000 ms apart, packets go out at
    // about 0 and 1000 ms, and the second call returns without arming the timer.
    void announce() {
        multicast(all());
        if (--announcements_left <= 0) return;
        announce_timer.expires_after(options.announce_interval);
        announce_timer.async_wait([this](std::error_code ec) {
            if (!ec) announce();
        });
    }

    // Indexes of the records that answer the question; additional records follow the rules of
    // DNS-SD (SRV, TXT and A with a PTR; A with an SRV).
    void answer(const Question& q, std::vector<std::size_t>& answers, std::vector<std::size_t>& extra) const {
        if (q.klass != kClassIn && q.klass != kClassAny) return;
        // Several questions in one packet can match the same record, so an index is added only
        // once.
        auto add = [](std::vector<std::size_t>& v, std::size_t i) {
            for (auto j : v)
                if (j == i) return;
            v.push_back(i);
        };
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            // With the order from service_records (0 PTR, 1 SRV, 2 TXT, 3 A), a PTR question gives
            // answer 0 and extras 1, 2 and 3; an SRV question gives answer 1 and extra 3.
            if (!same_name(q.name, r.name) || (q.type != r.type && q.type != kTypeAny)) continue;
            add(answers, i);
            for (std::size_t j = 0; j < records.size(); ++j) {
                std::uint16_t t = records[j].type;
                if ((r.type == kTypePtr && t != kTypePtr) || (r.type == kTypeSrv && t == kTypeA)) add(extra, j);
            }
        }
    }

    // Compares the network parts under the interface's netmask; with a 24-bit mask the first three
    // bytes must agree. Before restrict_to has succeeded there is no interface, so every sender is
    // refused.
    bool from_our_link(const asio::ip::address& from) const {
        if (!lan || !from.is_v4()) return false;
        std::uint32_t mask = lan->netmask.value();
        return (from.to_v4().to_uint() & mask) == (lan->address.value() & mask);
    }

    // Filters the packet, collects matching records, removes what the asker already knows, then
    // replies in one of three ways: directly to a plain DNS client, by unicast when asked, or
    // through the delayed multicast queue.
    void on_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from) {
        if (!from_our_link(from.address())) return;
        auto parsed = parse_message(packet);
        if (!parsed) return;
        const Message& q = *parsed;
        // Only standard queries; responses of others are not ours to judge.
        if ((q.flags & kFlagResponse) || ((q.flags >> 11) & 0xF) != 0 || (q.flags & 0xF) != 0) return;
        std::vector<std::size_t> answers, extra;
        bool unicast = false;
        for (const auto& question : q.questions) {
            std::size_t before = answers.size();
            answer(question, answers, extra);
            // The unicast bit counts only on a question that added a new answer. One such question
            // sends the whole reply by unicast.
            if (answers.size() > before && question.unicast_response) unicast = true;
        }
        // Known answers: what the asker already holds with at least half its lifetime left.
        std::erase_if(answers, [&](std::size_t i) {
            for (const auto& known : q.answers)
                if (same_record(known, records[i]) && known.ttl >= records[i].ttl / 2) return true;
            return false;
        });
        if (answers.empty()) return;
        // A record must not appear in both sections. Asking for PTR and SRV together gives answers
        // 0 and 1 with extras 1, 2 and 3, which become 2 and 3.
        std::erase_if(extra, [&](std::size_t i) {
            for (auto a : answers)
                if (a == i) return true;
            return false;
        });

        // mDNS peers send from the mDNS port itself, so another source port marks an ordinary
        // resolver.
        if (from.port() != options.port) {
            // A plain DNS client: answer it directly, echoing its id and questions.
            Message m = response(q.id);
            m.questions = q.questions;
            for (auto& question : m.questions) question.unicast_response = false;
            for (auto* part : {&answers, &extra})
                for (std::size_t i : *part) {
                    Record r = records[i];
                    // An ordinary resolver would read this bit as part of the class and fail to
                    // recognise the record.
                    r.cache_flush = false;
                    r.ttl = std::min(r.ttl, kLegacyTtl);
                    (part == &answers ? m.answers : m.additionals).push_back(std::move(r));
                }
            send(m, from);
            return;
        }
        if (unicast) {
            Message m = response();
            for (std::size_t i : answers) m.answers.push_back(records[i]);
            for (std::size_t i : extra) m.additionals.push_back(records[i]);
            // Unicast replies leave last_multicast alone, since the rest of the group has not seen
            // the records.
            send(m, from);
            return;
        }
        // Multicast answers: at most once a second per record; the shared PTR after a short
        // random delay, so that several responders do not answer at the same instant.
        auto now = std::chrono::steady_clock::now();
        // Looks in both queues, so a second query arriving before the timer fires does not put the
        // same record in the packet twice.
        auto queued = [&](std::size_t i) {
            return std::find(pending.begin(), pending.end(), i) != pending.end() ||
                   std::find(pending_extra.begin(), pending_extra.end(), i) != pending_extra.end();
        };
        bool shared = false;
        for (std::size_t i : answers) {
            if (now - last_multicast[i] < options.repeat_interval || queued(i)) continue;
            pending.push_back(i);
            shared = shared || records[i].type == kTypePtr;
        }
        for (std::size_t i : extra)
            if (now - last_multicast[i] >= options.repeat_interval && !queued(i)) pending_extra.push_back(i);
        // If a reply is already armed, the new records simply join it and leave with its timer;
        // the delay chosen by the first query stands.
        if (pending.empty() || reply_armed) return;
        reply_armed = true;
        reply_timer.expires_after(shared ? random_delay(20, 120) : std::chrono::milliseconds(0));
        reply_timer.async_wait([this](std::error_code ec) {
            // Cleared before the error check, otherwise a cancelled wait would block later
            // replies.
            reply_armed = false;
            if (ec) return;
            auto which = std::move(pending);
            auto extra_records = std::move(pending_extra);
            // A moved-from vector has an unspecified content, so both queues are emptied
            // explicitly before reuse.
            pending.clear();
            pending_extra.clear();
            multicast(which, extra_records);
        });
    }

    // Keeps one receive outstanding. The next one starts after on_packet has returned, because
    // buffer and sender are reused and the packet is a view into that buffer.
    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender, [this](std::error_code ec, std::size_t n) {
            // Ends the chain when the socket is closed; re-arming here would keep failing.
            if (ec == asio::error::operation_aborted || !socket.is_open()) return;
            if (!ec) {
                try {
                    on_packet(std::span<const std::uint8_t>(buffer.data(), n), sender);
                } catch (...) {
                    // One packet lost; the responder goes on.
                }
                receive();
                return;
            }
            // An error (an ICMP report, an oversized packet) is not worth a busy loop.
            retry_timer.expires_after(std::chrono::milliseconds(50));
            retry_timer.async_wait([this](std::error_code e) {
                if (!e) receive();
            });
        });
    }

    // An exception from a handler leaves io.run, and the loop enters it again with the remaining
    // work intact. A normal return means the context was stopped or ran out of work, and ends the
    // thread.
    void run() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
                // A failed handler loses one packet, never the responder.
            }
        }
    }

    // Posted so that the shutdown runs between handlers on the serving thread. The goodbye is sent
    // synchronously and must come before the close; io.stop then makes run return, so the join can
    // finish.
    void stop() {
        asio::post(io, [this] {
            if (registered) multicast(all(), {}, true);
            std::error_code ec;
            announce_timer.cancel();
            reply_timer.cancel();
            retry_timer.cancel();
            socket.close(ec);
            io.stop();
        });
    }
};

MdnsResponder::MdnsResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread exists only after a successful register_service; without it there is nothing to
// withdraw. The join must finish before impl_ is freed, because the handlers hold a raw pointer to
// it.
MdnsResponder::~MdnsResponder() {
    if (impl_->thread.joinable()) {
        impl_->stop();
        impl_->thread.join();
    }
}

// Leaves the socket open and bound, but nothing is read or answered until register_service.
Result<std::unique_ptr<MdnsResponder>> MdnsResponder::start(const MdnsOptions& options) {
    try {
        auto impl = std::make_unique<Impl>();
        impl->options = options;
        std::error_code ec;
        impl->socket.open(asio::ip::udp::v4(), ec);
        if (ec) return fail(asio_error(ec, "cannot open the mDNS socket"));
        // Must be set before bind, or the bind can fail when another responder on this machine
        // holds the port.
        impl->socket.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) return fail(asio_error(ec, "cannot share the mDNS port"));
        impl->socket.bind({asio::ip::address_v4::any(), options.port}, ec);
        if (ec) return fail(asio_error(ec, "cannot bind the mDNS port"));
        return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(impl)));
    } catch (const std::exception& e) {
        return fail(std::string("cannot start the mDNS responder: ") + e.what());
    }
}

Status MdnsResponder::restrict_to(const LanAddress& lan) {
    auto& s = impl_->socket;
    auto address = asio::ip::address_v4(lan.address.value());
    auto group = asio::ip::address_v4(impl_->options.group.value());
    std::error_code ec;
#ifdef IP_MULTICAST_ALL
    // Linux would otherwise deliver the group's traffic of every interface that anyone joined.
    int off = 0;
    if (setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
        return fail(with_context(last_socket_error(), "cannot limit the mDNS socket to its own groups"));
#endif
    s.set_option(asio::ip::multicast::join_group(group, address), ec);
    if (ec) return fail(asio_error(ec, "cannot join the mDNS group on " + ipv4_text(lan.address)));
    // Joining a group governs reception only; without this the system would choose the sending
    // interface by its routes.
    s.set_option(asio::ip::multicast::outbound_interface(address), ec);
    if (ec) return fail(asio_error(ec, "cannot send mDNS from " + ipv4_text(lan.address)));
    s.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return fail(asio_error(ec, "cannot set the mDNS hop limit"));
    s.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (ec) return fail(asio_error(ec, "cannot loop mDNS back to this machine"));
    // Set last, so that a failure above leaves it empty and register_service refuses to run.
    impl_->lan = lan;
    return {};
}

// Names that do not parse become empty here instead of failing; register_service checks them
// before calling.
std::vector<Record> MdnsResponder::service_records(const MdnsService& service) {
    auto type = name_from_text(service.service_type).value_or(Name{});
    Name instance = type;
    // The instance is inserted as one label in front of the type's labels, not split at dots.
    instance.insert(instance.begin(), service.instance);
    auto host = name_from_text(service.host_name).value_or(Name{});

    // The PTR carries no cache-flush bit because other hosts publish the same name with their own
    // targets; flushing would drop their entries. The other three records belong to this host
    // alone.
    Record ptr;
    ptr.name = type;
    ptr.type = kTypePtr;
    ptr.ttl = kServiceTtl;
    ptr.target = instance;

    Record srv;
    srv.name = instance;
    srv.type = kTypeSrv;
    srv.cache_flush = true;
    srv.ttl = kHostTtl;
    srv.port = service.port;
    srv.target = host;

    Record txt;
    txt.name = instance;
    txt.type = kTypeTxt;
    txt.cache_flush = true;
    txt.ttl = kServiceTtl;
    for (const auto& [key, value] : service.txt) txt.txt.push_back(key + "=" + value);
    // A TXT record always holds at least one string.
    if (txt.txt.empty()) txt.txt.emplace_back();

    Record a;
    a.name = host;
    a.type = kTypeA;
    a.cache_flush = true;
    a.ttl = kHostTtl;
    a.address = service.address;
    return {ptr, srv, txt, a};
}

// Checks everything first, then fills the state and starts the thread, so a rejected service
// leaves the responder unregistered and usable for another attempt.
Status MdnsResponder::register_service(const MdnsService& service) {
    if (impl_->registered) return fail(condition_failed("one service per responder"));
    if (!impl_->lan) return fail(condition_failed("responder restricted to an interface"));
    auto type = name_from_text(service.service_type);
    auto host = name_from_text(service.host_name);
    // The type needs exactly three labels, as in "_tarnvex", "_tcp" and "local".
    if (!type || type->size() != 3) return fail("invalid mDNS service type: " + service.service_type);
    if (!host) return fail("invalid mDNS host name: " + service.host_name);
    if (service.instance.empty() || service.instance.size() > 63 ||
        !name_from_text(service.instance + "." + service.service_type))
        return fail("invalid mDNS instance name: " + service.instance);
    for (const auto& [key, value] : service.txt)
        if (key.empty() || key.find('=') != std::string::npos || key.size() + 1 + value.size() > 255)
            return fail("invalid mDNS TXT property: " + key);

    // Written before the thread is started, which makes these values visible to it without a lock.
    impl_->records = service_records(service);
    impl_->last_multicast.assign(impl_->records.size(), std::chrono::steady_clock::time_point{});
    impl_->announcements_left = impl_->options.announcements;
    impl_->registered = true;
    Impl* impl = impl_.get();
    try {
        // Queued before the thread starts, because io.run returns at once when it has no work.
        // Receiving begins before the first announcement, so replies to it are not missed.
        asio::post(impl->io, [impl] {
            impl->receive();
            if (impl->announcements_left > 0) impl->announce();
        });
        impl->thread = std::thread([impl] { impl->run(); });
    } catch (const std::exception& e) {
        impl->registered = false;
        return fail(std::string("cannot start the mDNS thread: ") + e.what());
    }
    return {};
}

// Returns an empty string if hashing fails, so callers must check the length.
std::string nearby_hint(std::string_view viewer_id, std::string_view instance) {
    std::string text = "tarnvex-hint-";
    text += viewer_id;
    text += '-';
    text += instance;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32) return {};
    // 24 hexadecimal digits are the first 12 of the 32 digest bytes.
    return to_hex(digest, size).substr(0, 24);
}

// The steps build on each other: open the socket, tie it to the interface, then register. An early
// return destroys the responder before its thread exists, so a failed call leaves nothing
// announced.
Result<NearbyAnnouncement> announce_nearby(const LanAddress& lan, std::uint16_t port, std::string_view instance,
                                           const std::optional<std::string>& viewer_id,
                                           const MdnsOptions& options) {
    auto responder = TX_TRY_CTX("Could not start the mDNS responder", MdnsResponder::start(options));
    TX_TRY_CTX("Could not limit mDNS to " + ipv4_text(lan.address), responder->restrict_to(lan));
    MdnsService service;
    service.instance = std::string(instance);
    service.service_type = std::string(kNearbyServiceType);
    service.host_name = service.instance + ".local.";
    service.address = lan.address;
    service.port = port;
    // Without a viewer id the TXT record carries no property, just the one empty string.
    if (viewer_id) {
        std::string hint = nearby_hint(*viewer_id, instance);
        // Turns the empty result of a failed hash into an error instead of publishing an empty
        // hint.
        if (hint.size() != 24) return fail("Could not compute the invitation hint");
        service.txt.emplace_back("hint", std::move(hint));
    }
    TX_TRY_CTX("Could not announce the invitation", responder->register_service(service));
    return NearbyAnnouncement(std::move(responder));
}

}  // namespace tarnvex
