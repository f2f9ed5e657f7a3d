// A small mDNS asker for the responder's tests: it binds where a test says, asks, and waits a
// bounded time for answers.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "host/src/mdns.h"

namespace tarnvex::test_mdns {

// A UDP port that was free a moment ago.
inline std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
}

// The records of a message by type (answers, then additionals).
inline std::map<std::uint16_t, mdns::Record> by_type(const mdns::Message& m) {
    std::map<std::uint16_t, mdns::Record> out;
    for (const auto* part : {&m.answers, &m.additionals})
        for (const auto& r : *part) out.emplace(r.type, r);
    return out;
}

class Querier {
public:
    // Port 0: a plain client on an ephemeral port. Otherwise the port is shared and the group is
    // joined on the interface address, as a responder or browser would.
    Querier(std::uint16_t port, Ipv4 iface, Ipv4 group = Ipv4{{224, 0, 0, 251}})
        : socket_(io_), iface_(iface), group_(group) {
        socket_.open(asio::ip::udp::v4());
        auto address = asio::ip::address_v4(iface.value());
        if (port) {
            socket_.set_option(asio::socket_base::reuse_address(true));
            socket_.bind({asio::ip::address_v4::any(), port});
            socket_.set_option(asio::ip::multicast::join_group(asio::ip::address_v4(group.value()), address));
            socket_.set_option(asio::ip::multicast::outbound_interface(address));
            socket_.set_option(asio::ip::multicast::enable_loopback(true));
        } else {
            socket_.bind({address, 0});
        }
        socket_.non_blocking(true);
    }

    // The next response (queries, our own included, are skipped).
    std::optional<mdns::Message> next_response(std::chrono::milliseconds limit,
                                               std::optional<std::uint16_t> id = std::nullopt) {
        auto end = std::chrono::steady_clock::now() + limit;
        std::array<std::uint8_t, 9000> buf;
        while (std::chrono::steady_clock::now() < end) {
            asio::ip::udp::endpoint from;
            std::error_code ec;
            std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            auto m = mdns::parse_message(std::span<const std::uint8_t>(buf.data(), n));
            if (!m || !(m->flags & mdns::kFlagResponse)) continue;
            if (id && m->id != *id) continue;
            return std::move(*m);
        }
        return std::nullopt;
    }

    void drain() {
        while (next_response(std::chrono::milliseconds(150))) {
        }
    }

    static mdns::Message query(std::uint16_t id, const std::vector<std::pair<mdns::Name, std::uint16_t>>& questions,
                               const std::vector<mdns::Record>& known) {
        mdns::Message m;
        m.id = id;
        for (const auto& [name, type] : questions) m.questions.push_back({name, type, mdns::kClassIn, false});
        m.answers = known;
        return m;
    }

    void send_raw(std::uint16_t port, const std::vector<std::uint8_t>& bytes, std::optional<Ipv4> to = {}) {
        std::error_code ec;
        socket_.send_to(asio::buffer(bytes), {asio::ip::address_v4(to.value_or(iface_).value()), port}, 0, ec);
    }

    // Asks the responder directly and waits for the answer with the same id.
    std::optional<mdns::Message> ask(std::uint16_t port, std::uint16_t id,
                                     const std::vector<std::pair<mdns::Name, std::uint16_t>>& questions,
                                     const std::vector<mdns::Record>& known, std::chrono::milliseconds limit,
                                     std::optional<Ipv4> to = {}) {
        send_raw(port, mdns::encode_message(query(id, questions, known)), to);
        return next_response(limit, id);
    }

    void send_query_to_group(std::uint16_t port, const std::vector<std::pair<mdns::Name, std::uint16_t>>& questions) {
        send_raw(port, mdns::encode_message(query(0, questions, {})), group_);
    }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    Ipv4 iface_;
    Ipv4 group_;
};

}  // namespace tarnvex::test_mdns
