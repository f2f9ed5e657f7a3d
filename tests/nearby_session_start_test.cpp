// A Nearby session from the authenticated stream on: the request byte, the decision, the
// remembered viewer, the grant, and the media loop's records, against a test viewer on
// 127.0.0.1 with a stand-in video program, an in-process input helper and the real receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/input_records.h"
#include "common/nearby_records.h"
#include "common/nearby_session_start.h"
#include "common/nearby_viewer.h"
#include "platform/env.h"
#include "tests/support/nearby_loopback.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

class FakeRecorder : public SessionRecorder {
public:
    Status set_state(std::string_view state) override {
        states.emplace_back(state);
        return {};
    }
    Result<std::string> save_viewer(std::span<const std::uint8_t> secret) override {
        if (fail_save) return fail("store refused");
        saved.assign(secret.begin(), secret.end());
        return std::string("viewer-id");
    }
    void set_fingerprint(const std::string& id) override { fingerprint = id; }
    void set_connected(const std::string& p) override { permissions = p; }
    std::vector<std::string> states;
    std::vector<std::uint8_t> saved;
    std::optional<std::string> fingerprint;
    std::string permissions;
    bool fail_save = false;
};

// Stands in for the input helper: records each command, answers from a script (Ok when empty).
struct FakeInput {
    std::vector<InputCommand> commands;
    std::deque<Reply> replies;
    int starts = 0;
    bool refuse_start = false;
};

class FakeInputLink : public InputLink {
public:
    explicit FakeInputLink(FakeInput& f) : f_(f) {}
    asio::awaitable<Result<Reply>> forward(const InputCommand& command) override {
        f_.commands.push_back(command);
        if (f_.replies.empty()) co_return Reply{input_reply::Ok{}};
        Reply r = std::move(f_.replies.front());
        f_.replies.pop_front();
        co_return r;
    }

private:
    FakeInput& f_;
};

enum class Approver { Answer, Drop, Ignore, Closed };

// One session: the host's side, the approver answering the questions, and a viewer's script.
class Harness {
public:
    Harness() {
#ifndef _WIN32
        ::signal(SIGPIPE, SIG_IGN);
#endif
        auto config = nearby_tls_config(true);
        EXPECT_TRUE(config.has_value());
        if (config) host_config_ = *config;
        start_.recorder = &recorder_;
        start_.peer = asio::ip::make_address_v4("127.0.0.1");
        start_.limits.approval = 3s;
        start_.media.launcher = HelperLauncher(test::test_program_path("tx-fake-video"),
                                               {{"TX_FAKE_VIDEO", video_plan_}});
        start_.media.limits.input_lease = 1s;
        start_.media.start_input = [this]() -> asio::awaitable<Result<std::unique_ptr<InputLink>>> {
            ++input_.starts;
            if (input_.refuse_start) co_return fail("Input disabled");
            co_return std::make_unique<FakeInputLink>(input_);
        };
        start_.media.decode_batch = [](std::span<const std::uint8_t> b) -> Result<std::vector<Event>> {
            if (b.size() < 2 || b.size() > 8192) return fail("bad batch size");
            return read_event_list_json(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        };
        start_.media.metrics = [this](std::uint64_t id, std::optional<EncoderKind> kind) -> std::optional<MetricsReply> {
            encoders_.push_back(kind);
            if (id == 0) return std::nullopt;
            MetricsReply r;
            r.id = id;
            r.allowed = true;
            return r;
        };
    }

    void set_video(std::string plan) {
        video_plan_ = plan;
        start_.media.launcher.env = {{"TX_FAKE_VIDEO", std::move(plan)}};
    }

    // Runs the host's session and the viewer's script; the viewer may end early (closing).
    void run(std::vector<std::string> protocols, std::function<asio::awaitable<void>(NearbyStream&)> viewer,
             std::chrono::seconds limit = 30s) {
        viewer_ = std::move(viewer);
        auto events = make_nearby_event_channel(loop_.io().get_executor());
        if (approver_ == Approver::Closed) events->close();
        start_.events = events.get();
        loop_.spawn([](Harness* self, std::shared_ptr<NearbyEventChannel> ch) -> asio::awaitable<void> {
            auto stream = co_await test::accept_tls(self->loop_.acceptor(), self->host_config_);
            EXPECT_TRUE(stream.has_value());
            if (!stream) co_return;
            self->result_ = co_await serve_nearby_session(*stream, self->start_);
            self->host_done_ = true;
            ch->close();
        }(this, events));
        loop_.spawn([](Harness* self, std::shared_ptr<NearbyEventChannel> ch) -> asio::awaitable<void> {
            for (;;) {
                auto [ec, event] = co_await ch->async_receive(use_nothrow);
                if (ec) co_return;
                if (auto* q = std::get_if<nearby_event::Question>(&event)) {
                    self->questions_.push_back(q->requested);
                    if (self->approver_ == Approver::Answer) q->reply.send(self->answer_);
                    if (self->approver_ == Approver::Ignore) self->held_.push_back(std::move(q->reply));
                } else if (auto* c = std::get_if<nearby_event::Connected>(&event)) {
                    self->connected_ = c->granted;
                }
            }
        }(this, events));
        ViewerOptions options;
        options.groups = std::string(kStandardGroup);
        options.protocols = std::move(protocols);
        loop_.spawn([](Harness* self, ViewerOptions& o) -> asio::awaitable<void> {
            auto stream = co_await viewer_connect(self->loop_.endpoint(), o);
            EXPECT_TRUE(stream.has_value());
            if (!stream) co_return;
            co_await self->viewer_(*stream);
            // Leaving closes the connection; the host's session ends on its own.
        }(this, options));
        loop_.run(limit);
        EXPECT_TRUE(host_done_);
    }

    std::string error() const { return result_ ? "<success>" : result_.error().message; }
    std::string full_error() const { return result_ ? "<success>" : flatten(result_.error()); }

    // Viewer helpers.
    static asio::awaitable<void> put(NearbyStream& s, const std::string& bytes) {
        auto r = co_await write_exactly(s, bytes_of(bytes));
        EXPECT_TRUE(r.has_value());
    }
    static asio::awaitable<std::vector<std::uint8_t>> get(NearbyStream& s, std::size_t n) {
        std::vector<std::uint8_t> b(n);
        auto r = co_await read_exactly(s, b);
        if (!r) b.clear();
        co_return b;
    }
    // The next record that is not video.
    static asio::awaitable<NearbyRecord> answer(NearbyStream& s) {
        for (;;) {
            auto r = co_await read_record(s);
            if (!r) co_return NearbyRecord{'!', {}};
            if (r->kind != 'V' && r->kind != 'H') co_return std::move(*r);
        }
    }
    static asio::awaitable<void> send(NearbyStream& s, char kind, std::string_view data = {}) {
        auto r = co_await send_record(s, kind, bytes_of(data));
        EXPECT_TRUE(r.has_value());
    }
    // Reads the host's answer to the request; 'F' and the grant byte on a modern stream.
    static asio::awaitable<std::vector<std::uint8_t>> grant(NearbyStream& s) { co_return co_await get(s, 2); }

    test::Loopback loop_;
    SharedTlsConfig host_config_;
    std::vector<std::uint8_t> inbox_;
    FakeRecorder recorder_;
    FakeInput input_;
    SessionStart start_;
    std::string video_plan_;
    Approver approver_ = Approver::Answer;
    Access answer_;
    std::vector<AccessReply> held_;
    std::vector<Access> questions_;
    std::optional<Access> connected_;
    std::vector<std::optional<EncoderKind>> encoders_;
    std::function<asio::awaitable<void>(NearbyStream&)> viewer_;
    Status result_;
    bool host_done_ = false;
};

const std::vector<std::string> kGen5{"tarnvex-nearby/5"}, kGen4{"tarnvex-nearby/4"}, kGen3{"tarnvex-nearby/3"},
    kGen2{"tarnvex-nearby/2"}, kGen1{};

Access access(std::uint8_t b) { return *parse_access(b); }

TEST(AccessByte, BitsAndLimits) {
    EXPECT_EQ(access_byte(access(0x1f)), 0x1f);
    EXPECT_TRUE(access(0x01).control && !access(0x01).remember);
    EXPECT_TRUE(access(0x10).adaptive);
    EXPECT_EQ(parse_access(0x20).error().message, "Unknown Nearby permissions");
    EXPECT_EQ(permissions_text(access(0x09)), "Video, Control, Files");
    EXPECT_EQ(permissions_text(Access{}), "Video");
    // Clipboard only with control, adaptive never asked about.
    EXPECT_EQ(access_byte(limit_grant(access(0x0c), access(0x1f))), 0x18);
    EXPECT_EQ(access_byte(limit_grant(access(0x1f), access(0x05))), 0x05);
    // A remembered viewer is not asked to be remembered; a preset limits everything.
    EXPECT_EQ(access_byte(effective_request(access(0x1f), true, std::nullopt)), 0x1d);
    EXPECT_EQ(access_byte(effective_request(access(0x1f), false, access(0x17))), 0x17);
    EXPECT_EQ(access_byte(effective_request(access(0x05), false, access(0x04))), 0x00);
}

// One row of the decision table: the viewer's label and request, the invitation's facts, the
// user's answer, and what the viewer and the record then see.
struct DecisionCase {
    const char* name;
    const std::vector<std::string>* protocols;
    std::optional<std::uint8_t> request;
    bool remembered;
    std::optional<bool> preapproval;
    std::optional<std::uint8_t> preset;
    Approver approver;
    std::uint8_t answer;
    std::string error;                     // empty: the session reached the media
    std::string reply;                     // the two bytes the viewer reads (hex of the grant)
    std::optional<std::uint8_t> question;  // what the user was asked
};

TEST(Session, DecisionTable) {
    const DecisionCase cases[] = {
        {"approve", &kGen5, 0x0d, false, {}, {}, Approver::Answer, 0x0d, "", "F\x0d", 0x0d},
        {"answer is limited to the request", &kGen5, 0x01, false, {}, {}, Approver::Answer, 0x1f, "", "F\x01", 0x01},
        {"adaptive comes from the request", &kGen5, 0x11, false, {}, {}, Approver::Answer, 0x00, "", "F\x10", 0x11},
        {"declined", &kGen5, 0x01, false, {}, {}, Approver::Drop, 0, "Request declined.", "", 0x01},
        {"no answer in time", &kGen5, 0x00, false, {}, {}, Approver::Ignore, 0, "Approval timed out.", "", 0x00},
        {"window gone", &kGen5, 0x00, false, {}, {}, Approver::Closed, 0, "Window closed", "", {}},
        {"unknown bits", &kGen5, 0x20, false, {}, {}, Approver::Answer, 0, "Unknown Nearby permissions", "", {}},
        {"generation 2 asks too much", &kGen2, 0x05, false, {}, {}, Approver::Answer, 0,
         "Condition failed: the stream is modern or the request value is at most 3 (5 vs 3)", "", {}},
        {"generation 2", &kGen2, 0x01, false, {}, {}, Approver::Answer, 0x01, "", "O\x01", 0x01},
        {"generation 1 asks nothing", &kGen1, {}, false, {}, {}, Approver::Answer, 0x00, "", "OK", 0x00},
        {"preapproved with control", &kGen5, 0x1f, true, true, {}, Approver::Drop, 0, "", "F\x11", {}},
        {"preapproved without control", &kGen5, 0x1f, true, false, {}, Approver::Drop, 0, "", "F\x10", {}},
        {"preapproval needs the remembered viewer", &kGen5, 0x01, false, true, {}, Approver::Answer, 0,
         "Requires a saved viewer with Nearby v3", "", {}},
        {"preapproval needs generation 3", &kGen2, 0x01, true, true, {}, Approver::Answer, 0,
         "Requires a saved viewer with Nearby v3", "", {}},
        {"remembered viewer is not asked to be remembered", &kGen5, 0x03, true, {}, {}, Approver::Answer, 0x03, "",
         "F\x01", 0x01},
        {"preset without files", &kGen5, 0x09, false, {}, 0x07, Approver::Answer, 0x0f, "", "F\x01", 0x01},
    };
    const char* only = std::getenv("TX_ONLY_CASE");
    for (const auto& c : cases) {
        if (only && std::string(only) != c.name) continue;
        SCOPED_TRACE(c.name);
        auto began = Clock::now();
        Harness h;
        h.start_.remembered = c.remembered;
        h.start_.preapproval = c.preapproval;
        h.start_.preset = c.preset ? std::optional<Access>(access(*c.preset)) : std::nullopt;
        h.start_.limits.approval = 500ms;
        h.approver_ = c.approver;
        h.answer_ = access(c.answer);
        std::string got;
        h.run(*c.protocols, [&](NearbyStream& s) -> asio::awaitable<void> {
            if (c.request) {
                std::string one(1, static_cast<char>(*c.request));
                co_await Harness::put(s, one);
            }
            auto g = co_await Harness::grant(s);
            got = text_of(g);
        });
        if (c.error.empty()) {
            EXPECT_EQ(got, c.reply);
            EXPECT_EQ(h.recorder_.states.back(), "Connected");
            ASSERT_TRUE(h.connected_.has_value());
            EXPECT_EQ(std::string(1, static_cast<char>(access_byte(*h.connected_))), c.reply.substr(1, 1) == "K"
                                                                                       ? std::string(1, '\0')
                                                                                       : c.reply.substr(1, 1));
        } else {
            EXPECT_EQ(h.error(), c.error);
            EXPECT_EQ(got, "");
            EXPECT_EQ(h.recorder_.states, std::vector<std::string>{"Declined or expired"});
        }
        if (c.question) {
            ASSERT_EQ(h.questions_.size(), 1u);
            EXPECT_EQ(access_byte(h.questions_[0]), *c.question);
        } else {
            EXPECT_TRUE(h.questions_.empty());
        }
        EXPECT_TRUE(h.recorder_.saved.empty());
        EXPECT_LT(Clock::now() - began, 5s);
    }
}

}  // namespace
}  // namespace tarnvex
