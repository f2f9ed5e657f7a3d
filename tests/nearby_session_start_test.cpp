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

#include "common/helpers.h"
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

// Runs Nearby sessions over TLS on the loopback address and checks both ends: the bytes a scripted
// viewer reads, and the states, commands and errors the host leaves behind. The harness puts three
// coroutines on one loop: the host's session, an approver that answers its questions, and the
// viewer's script. MediaRun adds the request and grant exchange, so its scripts begin with the
// media. Scripts and fakes share state through the harness, which must outlive the run. Limits are
// shortened so that timeouts can be tested in seconds.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Keeps what the session reports so that a test can compare it afterwards. The states stay in the
// order they were set, and the tests check that order.
class FakeRecorder : public SessionRecorder {
public:
    Status set_state(std::string_view state) override {
        states.emplace_back(state);
        return {};
    }
    Result<std::string> save_viewer(std::span<const std::uint8_t> secret) override {
        // Fails before the secret is stored, so saved stays empty when the store refuses.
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
    // The commands of all links of one session collect here, because every link refers to the same
    // object. A count therefore covers the whole session, even when input was stopped and started
    // again.
    std::vector<InputCommand> commands;
    std::deque<Reply> replies;
    int starts = 0;
    bool refuse_start = false;
};

class FakeInputLink : public InputLink {
public:
    explicit FakeInputLink(FakeInput& f) : f_(f) {}
    asio::awaitable<Result<Reply>> forward(const InputCommand& command) override {
        // Recorded before the reply is chosen, so a command that is answered with Denied still
        // counts.
        f_.commands.push_back(command);
        if (f_.replies.empty()) co_return Reply{input_reply::Ok{}};
        Reply r = std::move(f_.replies.front());
        f_.replies.pop_front();
        co_return r;
    }

private:
    FakeInput& f_;
};

// Answer sends the prepared answer. Drop lets the question be destroyed with its reply unsent,
// which the session reads as a refusal. Ignore keeps the reply alive, so the session waits until
// its approval limit. Closed closes the channel before the session starts.
enum class Approver { Answer, Drop, Ignore, Closed };

// One session: the host's side, the approver answering the questions, and a viewer's script.
class Harness {
public:
    // The session options hold pointers to members and lambdas that capture this, so a harness
    // must stay where it was built. SIGPIPE is ignored because a write to a closed pipe would
    // otherwise end the test process instead of returning an error.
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
        // The lease tests depend on this second: they send every 400 ms, which is well inside it,
        // and run for longer than it lasts.
        start_.media.limits.input_lease = 1s;
        start_.media.start_input = [this]() -> asio::awaitable<Result<std::unique_ptr<InputLink>>> {
            // Counted before the refusal, so starts is the number of attempts, not of working
            // links.
            ++input_.starts;
            if (input_.refuse_start) co_return fail("Input disabled");
            co_return std::make_unique<FakeInputLink>(input_);
        };
        start_.media.decode_batch = [](std::span<const std::uint8_t> b) -> Result<std::vector<Event>> {
            // The smallest accepted batch is two bytes, the length of the empty list "[]".
            if (b.size() < 2 || b.size() > 8192) return fail("bad batch size");
            return read_event_list_json(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        };
        start_.media.metrics = [this](std::uint64_t id, std::optional<EncoderKind> kind) -> std::optional<MetricsReply> {
            // The encoder is noted even for id 0, which then gets no reply. Tests use that id to
            // show that a missing sample sends nothing to the viewer.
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
        // This replaces the launcher's whole environment, so call it before adding other variables
        // to it.
        start_.media.launcher.env = {{"TX_FAKE_VIDEO", std::move(plan)}};
    }

    // Runs the host's session and the viewer's script; the viewer may end early (closing).
    void run(std::vector<std::string> protocols, std::function<asio::awaitable<void>(NearbyStream&)> viewer,
             std::chrono::seconds limit = 30s) {
        // The script is kept in a member because a coroutine made from a lambda uses the lambda's
        // captures through the closure object. A temporary would be gone by the time the coroutine
        // resumes.
        viewer_ = std::move(viewer);
        auto events = make_nearby_event_channel(loop_.io().get_executor());
        if (approver_ == Approver::Closed) events->close();
        // The session gets a plain pointer, while the coroutines share ownership of the channel.
        // The local variable keeps it alive until loop_.run returns.
        start_.events = events.get();
        // The lambda takes parameters instead of captures. Parameters are copied into the
        // coroutine's frame, but captures would die with this temporary closure at the end of the
        // statement.
        loop_.spawn([](Harness* self, std::shared_ptr<NearbyEventChannel> ch) -> asio::awaitable<void> {
            auto stream = co_await test::accept_tls(self->loop_.acceptor(), self->host_config_);
            EXPECT_TRUE(stream.has_value());
            if (!stream) co_return;
            self->result_ = co_await serve_nearby_session(*stream, self->start_);
            self->host_done_ = true;
            // Closing the channel makes the approver's receive fail, which ends its loop. Without
            // it the approver would wait until the time limit.
            ch->close();
        }(this, events));
        loop_.spawn([](Harness* self, std::shared_ptr<NearbyEventChannel> ch) -> asio::awaitable<void> {
            for (;;) {
                auto [ec, event] = co_await ch->async_receive(use_nothrow);
                if (ec) co_return;
                if (auto* q = std::get_if<nearby_event::Question>(&event)) {
                    self->questions_.push_back(q->requested);
                    // In the Drop case neither line takes the reply, so it is destroyed together
                    // with the event.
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
        // The options are passed by reference. That holds because loop_.run below finishes before
        // they go out of scope.
        loop_.spawn([](Harness* self, ViewerOptions& o) -> asio::awaitable<void> {
            auto stream = co_await viewer_connect(self->loop_.endpoint(), o);
            EXPECT_TRUE(stream.has_value());
            if (!stream) co_return;
            co_await self->viewer_(*stream);
            // Leaving closes the connection; the host's session ends on its own.
        }(this, options));
        loop_.run(limit);
        // The flag is set only after serve_nearby_session has returned, so this fails when the
        // session was still running at the limit or never got a stream.
        EXPECT_TRUE(host_done_);
    }

    // Success also becomes a text, so one string comparison covers both outcomes and shows the
    // actual error when it fails.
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
        // A short read gives an empty vector and no test failure, because a refused session closes
        // the stream before any grant. Callers compare the result with "" for that case.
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
    // Holds unanswered replies until the harness is destroyed, so that Ignore does not turn into
    // Drop.
    std::vector<AccessReply> held_;
    std::vector<Access> questions_;
    std::optional<Access> connected_;
    std::vector<std::optional<EncoderKind>> encoders_;
    std::function<asio::awaitable<void>(NearbyStream&)> viewer_;
    Status result_;
    bool host_done_ = false;
};

// The labels a viewer offers when it connects. The empty list offers none, which is how the oldest
// generation is recognised.
const std::vector<std::string> kGen5{"tarnvex-nearby/5"}, kGen4{"tarnvex-nearby/4"}, kGen3{"tarnvex-nearby/3"},
    kGen2{"tarnvex-nearby/2"}, kGen1{};

// Dereferences the result without a check, so pass only bytes that parse_access accepts, up to
// 0x1f.
Access access(std::uint8_t b) { return *parse_access(b); }

TEST(AccessByte, BitsAndLimits) {
    // The five known bits are 0x01 control, 0x02 remember, 0x04 clipboard, 0x08 files and 0x10
    // adaptive. All of them must survive the way through Access and back.
    EXPECT_EQ(access_byte(access(0x1f)), 0x1f);
    EXPECT_TRUE(access(0x01).control && !access(0x01).remember);
    EXPECT_TRUE(access(0x10).adaptive);
    EXPECT_EQ(parse_access(0x20).error().message, "Unknown Nearby permissions");
    // Video is part of every text, as it has no bit of its own. 0x09 adds control and files to it.
    EXPECT_EQ(permissions_text(access(0x09)), "Video, Control, Files");
    EXPECT_EQ(permissions_text(Access{}), "Video");
    // Clipboard only with control, adaptive never asked about.
    EXPECT_EQ(access_byte(limit_grant(access(0x0c), access(0x1f))), 0x18);
    // The answer holds every bit, but only the two that the viewer requested are granted.
    EXPECT_EQ(access_byte(limit_grant(access(0x1f), access(0x05))), 0x05);
    // A remembered viewer is not asked to be remembered; a preset limits everything.
    EXPECT_EQ(access_byte(effective_request(access(0x1f), true, std::nullopt)), 0x1d);
    // 0x17 is 0x1f without 0x08, so the preset takes away files and leaves the rest.
    EXPECT_EQ(access_byte(effective_request(access(0x1f), false, access(0x17))), 0x17);
    // The preset removes control, which leaves 0x04. Clipboard is not possible without control, so
    // nothing remains.
    EXPECT_EQ(access_byte(effective_request(access(0x05), false, access(0x04))), 0x00);
}

// One row of the decision table: the viewer's label and request, the invitation's facts, the
// user's answer, and what the viewer and the record then see.
struct DecisionCase {
    const char* name;
    const std::vector<std::string>* protocols;
    // Empty when the viewer sends no request byte at all, which differs from sending 0x00.
    std::optional<std::uint8_t> request;
    bool remembered;
    // Empty means no preapproval. Otherwise the value says whether the preapproval includes
    // control.
    std::optional<bool> preapproval;
    std::optional<std::uint8_t> preset;
    Approver approver;
    // Used only when the approver is Answer.
    std::uint8_t answer;
    std::string error;                     // empty: the session reached the media
    std::string reply;                     // the two bytes the viewer reads (hex of the grant)
    std::optional<std::uint8_t> question;  // what the user was asked
};

TEST(Session, DecisionTable) {
    TX_SKIP_UNDER_WINE("its stand-in children over Wine's pipe threads take minutes and crashed once; the Linux run covers it");
    // Two rows traced: with request 0x09 and preset 0x07 the user is asked about 0x01, and the
    // answer 0x0f is cut back to 0x01. With request 0x11 and answer 0x00 the grant is 0x10,
    // because the adaptive bit is taken from the request whatever the user says.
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
    // Runs a single row by its name while debugging. A name that matches no row runs nothing, and
    // the test passes.
    const char* only = std::getenv("TX_ONLY_CASE");
    for (const auto& c : cases) {
        if (only && std::string(only) != c.name) continue;
        SCOPED_TRACE(c.name);
        auto began = Clock::now();
        Harness h;
        h.start_.remembered = c.remembered;
        h.start_.preapproval = c.preapproval;
        h.start_.preset = c.preset ? std::optional<Access>(access(*c.preset)) : std::nullopt;
        // Short enough that the row without an answer ends well within the five seconds checked
        // below.
        h.start_.limits.approval = 500ms;
        h.approver_ = c.approver;
        h.answer_ = access(c.answer);
        std::string got;
        h.run(*c.protocols, [&](NearbyStream& s) -> asio::awaitable<void> {
            if (c.request) {
                // Built from a count and a character because a request of 0x00 is a real byte to
                // send, and a string made from a literal would stop at it.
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
            // For the oldest generation the reply is "OK", whose second letter is not a grant. It
            // stands for a grant of zero, so K is compared as a zero byte.
            EXPECT_EQ(std::string(1, static_cast<char>(access_byte(*h.connected_))), c.reply.substr(1, 1) == "K"
                                                                                       ? std::string(1, '\0')
                                                                                       : c.reply.substr(1, 1));
        } else {
            EXPECT_EQ(h.error(), c.error);
            EXPECT_EQ(got, "");
            // A refused session records exactly this one state and never reaches Connected.
            EXPECT_EQ(h.recorder_.states, std::vector<std::string>{"Declined or expired"});
        }
        if (c.question) {
            // The size is asserted first because the next line reads the first element.
            ASSERT_EQ(h.questions_.size(), 1u);
            EXPECT_EQ(access_byte(h.questions_[0]), *c.question);
        } else {
            EXPECT_TRUE(h.questions_.empty());
        }
        // Requests with the remember bit occur only in rows where the viewer is already
        // remembered, so no row may store a secret.
        EXPECT_TRUE(h.recorder_.saved.empty());
        // Shows that a session ends by its own decision and not by the 30 second limit of the
        // loop.
        EXPECT_LT(Clock::now() - began, 5s);
    }
}

}  // namespace
}  // namespace tarnvex

namespace tarnvex {
namespace {

std::string hex_of(std::span<const std::uint8_t> b) { return to_hex(b.data(), b.size()); }

// A modern session that got as far as the media; the script runs after the grant.
struct MediaRun {
    // The default answer 0xff means the same as the request. It cannot be mistaken for a real
    // answer, since it has bits beyond the known five.
    explicit MediaRun(std::uint8_t request, std::uint8_t answer = 0xff) : request(request) {
        h.answer_ = access(answer == 0xff ? request : answer);
        h.start_.media.video_limits.quick = 3s;
    }
    void run(std::function<asio::awaitable<void>(NearbyStream&)> script,
             const std::vector<std::string>& protocols = kGen5) {
        // Kept in a member for the same reason as the harness's viewer_: the script's closure must
        // live as long as its coroutine.
        script_ = std::move(script);
        h.run(protocols, [this](NearbyStream& s) -> asio::awaitable<void> {
            std::string one(1, static_cast<char>(request));
            co_await Harness::put(s, one);
            granted = text_of(co_await Harness::grant(s));
            co_await script_(s);
        });
    }
    Harness h;
    std::uint8_t request;
    std::string granted;
    std::function<asio::awaitable<void>(NearbyStream&)> script_;
};

// Reads records until one of the kind arrives; its data, or "<none>" when the stream ended.
asio::awaitable<std::string> expect_kind(NearbyStream& s, char kind) {
    for (;;) {
        auto r = co_await read_record(s);
        if (!r) co_return "<none>";
        if (r->kind == kind) co_return text_of(r->data);
        // Video records are skipped because they can arrive between any two answers. Another kind
        // returns a marker at once, so a wrong answer shows up in the comparison instead of as a
        // hang. Waiting for '?' thus reads until the session ends or sends something else.
        if (r->kind != 'V' && r->kind != 'H') co_return std::string("<unexpected ") + r->kind + ">";
    }
}

// Eight bytes with the highest first. The loop fills from the end, so stamp(7) is seven zero bytes
// followed by 0x07.
std::string stamp(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
    return s;
}

TEST(MediaLoop, InputClipboardAndDiagnosticsRecords) {
    MediaRun m(0x05);
    // The replies are used up in the order of the commands: the batch, the first clipboard read,
    // the denied paste, the accepted paste, the batch with a stamp, and the second clipboard read.
    // That last text is 65529 bytes long, one more than the limit of 65528. Adding an input
    // command to the script means adding a reply in the same place.
    m.h.input_.replies = {Reply{input_reply::Ok{}}, Reply{input_reply::Text{"hello"}},
                          Reply{input_reply::Denied{}}, Reply{input_reply::Ok{}}, Reply{input_reply::Ok{}},
                          Reply{input_reply::Text{std::string(65529, 'x')}}};
    std::string first;
    std::vector<std::string> answers;
    m.run([&](NearbyStream& s) -> asio::awaitable<void> {
        auto r = co_await read_record(s);
        if (r) first = std::string(1, r->kind) + text_of(r->data);
        // This batch gets no answer record, so the script goes straight on to the clipboard
        // request.
        co_await Harness::send(s, 'I', "[]");
        co_await Harness::send(s, 'C');
        answers.push_back(co_await expect_kind(s, 'C'));
        co_await Harness::send(s, 'P', "denied");
        // A refused paste is answered with an empty D record, an accepted one with an empty P
        // record. The session goes on in both cases.
        answers.push_back(co_await expect_kind(s, 'D'));
        co_await Harness::send(s, 'P', "pasted");
        answers.push_back(co_await expect_kind(s, 'P'));
        // The first eight bytes are the viewer's stamp and the batch follows. The J answer carries
        // back only the stamp.
        co_await Harness::send(s, 'J', stamp(0x0102030405060708) + "[]");
        answers.push_back(hex_of(bytes_of(co_await expect_kind(s, 'J'))));
        co_await Harness::send(s, 'C');  // a text over the limit is not handed on
        answers.push_back(co_await expect_kind(s, 'D'));
        co_await Harness::send(s, 'K');
        co_await Harness::send(s, 'T', stamp(7));
        answers.push_back(co_await expect_kind(s, 'T'));
        co_await Harness::send(s, 'T', stamp(0));  // the sampler has no answer: none is sent
        // If the request with id 0 had been answered, the wait below would return that record and
        // the check for id 8 would fail.
        co_await Harness::send(s, 'T', stamp(8));
        answers.push_back(co_await expect_kind(s, 'T'));
        co_await Harness::send(s, 'Z');
        answers.push_back(co_await expect_kind(s, 'Q'));
    });
    EXPECT_EQ(m.granted, "F\x05");
    // The first character is the record kind and the rest is the program's first output. rfind
    // with position 0 tests only for a prefix, since more video may follow in the same record.
    EXPECT_EQ(first.rfind("VFIRST --video-h264-eco\n", 0), 0u) << first;
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(answers[0], "hello");
    EXPECT_EQ(answers[1], "");
    EXPECT_EQ(answers[2], "");
    EXPECT_EQ(answers[3], "0102030405060708");
    EXPECT_EQ(answers[4], "");
    EXPECT_NE(answers[5].find("\"id\":7"), std::string::npos) << answers[5];
    EXPECT_NE(answers[6].find("\"id\":8"), std::string::npos) << answers[6];
    EXPECT_EQ(answers[7], "<none>");
    EXPECT_EQ(m.h.error(), "Unexpected Nearby operation");
    // Six records in the script reach the input helper: one I, two C, two P and one J. K and T are
    // handled without it.
    ASSERT_EQ(m.h.input_.commands.size(), 6u);
    // Index 2 is the first paste, after the batch and the clipboard read. Comparing the JSON forms
    // checks the kind of command and its text together.
    EXPECT_EQ(write_input_command_json(m.h.input_.commands[2]), write_input_command_json(InputCommand{input_command::Paste{"denied"}}));
    ASSERT_FALSE(m.h.encoders_.empty());
    EXPECT_EQ(m.h.encoders_[0], EncoderKind::HardwareAvc);
    EXPECT_EQ(m.h.recorder_.permissions, "Video, Control, Clipboard");
}

// Records that end the session at once, and the texts they end it with.
TEST(MediaLoop, RecordsThatEndTheSession) {
    TX_SKIP_UNDER_WINE("its stand-in children over Wine's pipe threads take minutes and crashed once; the Linux run covers it");
    struct Case {
        std::uint8_t grant;
        char kind;
        std::string data;
        std::string error;
    };
    // The data sit right at the limits: "1234567" is one byte short of a stamp, and "12345678" is
    // a full stamp with no batch behind it. The paste with a zero byte needs its explicit length
    // of 3, or the string would end after the first letter.
    const Case cases[] = {
        {0x00, 'I', "[]", "Unexpected Nearby operation"},       // no control
        {0x01, 'C', "", "Unexpected Nearby operation"},         // clipboard not granted
        {0x05, 'C', "x", "Condition failed: the record is empty"},
        {0x05, 'P', std::string("a\0b", 3), "Condition failed: the text is 1 to 65528 bytes long and holds no zero byte"},
        {0x05, 'P', "\xff", "Invalid UTF-8 text"},
        {0x00, 'K', "x", "Unexpected Nearby operation"},
        {0x00, 'A', "", "Unexpected Nearby operation"},         // no switch pending
        {0x00, 'Q', "\x01", "Unexpected Nearby operation"},     // not adaptive
        {0x10, 'Q', "\x02", "Unexpected Nearby operation"},
        {0x00, 'T', "1234567", "Unexpected Nearby operation"},
        {0x01, 'J', "12345678", "Condition failed: diagnostics is granted and the data is longer than 8 bytes"},
        {0x01, 'I', "[{\"Relative\":{\"dx\":1,\"dy\":1}}", ""},  // the decoder's error ends it
        {0x00, 'E', "x", "Unexpected Nearby operation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.kind) + " with grant " + std::to_string(c.grant));
        // Each row needs a session of its own, because the record it sends ends the session.
        MediaRun m(c.grant);
        m.run([&](NearbyStream& s) -> asio::awaitable<void> {
            co_await Harness::send(s, c.kind, c.data);
            (void)co_await expect_kind(s, '?');
        });
        // A row without a text only has to end in some error, as the wording belongs to the
        // decoder.
        if (!c.error.empty()) EXPECT_EQ(m.h.error(), c.error);
        else EXPECT_NE(m.h.error(), "<success>");
    }
}

TEST(MediaLoop, InputLeaseAndVideoEnds) {
    {
        MediaRun m(0x01);
        m.run([&](NearbyStream& s) -> asio::awaitable<void> {
            // K keeps the connection busy but does not renew the input lease, so a session with
            // control still ends after one second. The loop could run for 3.2 seconds. It stops at
            // host_done_, because sending on a closed stream would fail the check in send.
            for (int i = 0; i < 8 && !m.h.host_done_; ++i) {
                co_await Harness::send(s, 'K');
                asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
                co_await t.async_wait(use_nothrow);
            }
        });
        EXPECT_EQ(m.h.error(), "Input lease expired");
    }
    {
        // Empty batches keep the lease; without control 'K' alone keeps the session.
        MediaRun m(0x01);
        m.run([&](NearbyStream& s) -> asio::awaitable<void> {
            // Six batches 400 ms apart take 2.4 seconds, more than two leases, so the session
            // survives only if every batch renews the lease.
            for (int i = 0; i < 6; ++i) {
                co_await Harness::send(s, 'I', "[]");
                asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
                co_await t.async_wait(use_nothrow);
            }
        });
        // The viewer left; the lease held until then.
        EXPECT_NE(m.h.error(), "Input lease expired");
        EXPECT_GE(m.h.input_.commands.size(), 6u);
    }
    {
        MediaRun m(0x00);
        // The video program ends by itself after its output, and the session must end with it.
        m.h.set_video("--video-h264-eco=once");
        m.run([&](NearbyStream& s) -> asio::awaitable<void> { (void)co_await expect_kind(s, '?'); });
        EXPECT_EQ(m.h.error(), "Capture ended");
    }
    {
        MediaRun m(0x00);
        m.h.set_video("--video-h264-eco=stall");
        // The video program stays alive but goes quiet. K is sent every 200 ms so that the
        // viewer's own silence cannot be what ends the session.
        m.h.start_.media.limits.video_silence = 1s;
        m.h.start_.media.limits.tick = 200ms;
        m.run([&](NearbyStream& s) -> asio::awaitable<void> {
            for (int i = 0; i < 20 && !m.h.host_done_; ++i) {
                co_await Harness::send(s, 'K');
                asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
                co_await t.async_wait(use_nothrow);
            }
        });
        EXPECT_EQ(m.h.error(), "Video stopped");
    }
    {
        MediaRun m(0x00);
        // The viewer sends nothing for three seconds after the grant, six times this limit, while
        // the video keeps running.
        m.h.start_.media.limits.viewer_silence = 500ms;
        m.run([&](NearbyStream&) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 3s);
            co_await t.async_wait(use_nothrow);
        });
        EXPECT_EQ(m.h.error(), std::string(kTimeoutText));
    }
}

TEST(MediaLoop, CodecSwitchPausesInputUntilTheViewerAcknowledges) {
    // Control and adaptive: the session starts with the HEVC program, and the viewer may ask for
    // the other one.
    MediaRun m(0x11);
    std::vector<std::string> seen;
    std::size_t before_ack = 0;
    int starts_before_ack = 0;
    m.run([&](NearbyStream& s) -> asio::awaitable<void> {
        auto r = co_await read_record(s);
        // The first 23 characters hold "FIRST --video-hevc-high" exactly. The H.264 line is one
        // character shorter, so its cut text includes the line break.
        if (r) seen.push_back(std::string(1, r->kind) + text_of(r->data).substr(0, 23));
        co_await Harness::send(s, 'I', "[]");
        co_await Harness::send(s, 'Q', std::string(1, '\x01'));
        seen.push_back(co_await expect_kind(s, 'R'));
        // The record right after R must already come from the new program. Video left over from
        // the old one would fail the check of seen[2].
        r = co_await read_record(s);
        if (r) seen.push_back(std::string(1, r->kind) + text_of(r->data).substr(0, 23));
        co_await Harness::send(s, 'I', "[]");  // dropped: input is paused
        co_await Harness::send(s, 'K');
        // Gives the host time to read the dropped batch. Without the pause, the count taken below
        // could be right only because the batch had not arrived yet.
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(use_nothrow);
        before_ack = m.h.input_.commands.size();
        starts_before_ack = m.h.input_.starts;
        // The acknowledgement lifts the pause. The batch after it must reach the input helper
        // through a newly started link.
        co_await Harness::send(s, 'A');
        co_await Harness::send(s, 'I', "[]");
        t.expires_after(300ms);
        co_await t.async_wait(use_nothrow);
    });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "HFIRST --video-hevc-high");
    EXPECT_EQ(seen[1], "");
    EXPECT_EQ(seen[2], "VFIRST --video-h264-eco\n");
    // Only the batch sent before the switch was forwarded. The total of 2 further down then shows
    // that the paused batch was dropped and not merely delayed.
    EXPECT_EQ(before_ack, 1u);
    EXPECT_EQ(starts_before_ack, 1);
    EXPECT_EQ(m.h.input_.starts, 2);
    EXPECT_EQ(m.h.input_.commands.size(), 2u);
}

TEST(MediaLoop, FilesGoToTheInbox) {
    test::TempDir home;
    // Receiving files is switched on in the temporary profile by the real host program, before the
    // session starts.
    ASSERT_EQ(test::run_host(home.path(), {"files", "on"}).exit_code, 0);
    std::string inbox = join_path(home.path(), "tarnvex-inbox");
    MediaRun m(0x08);
    auto env = test::profile_env(home.path());
    env.emplace_back("TX_FAKE_RECEIVER", test::program_path("tarnvex-host"));
    // Appended, so that the plan variable set by the harness stays in place. The receiver gets the
    // temporary profile through the same launcher and writes to the inbox there.
    for (auto& e : env) m.h.start_.media.launcher.env.push_back(e);
    std::vector<std::string> answers;
    m.run([&](NearbyStream& s) -> asio::awaitable<void> {
        // Ending a file when none is open is answered with 00, and the session goes on.
        co_await Harness::send(s, 'E');
        answers.push_back(hex_of(bytes_of(co_await expect_kind(s, 'E'))));
        // Data without an open file is dropped without an answer, so the script does not wait for
        // one.
        co_await Harness::send(s, 'B', "ignored");
        co_await Harness::send(s, 'F', R"({"name":"a.txt","size":5})");
        answers.push_back(hex_of(bytes_of(co_await expect_kind(s, 'F'))));
        // The two parts add up to the five bytes announced, so the E record is answered with 01.
        co_await Harness::send(s, 'B', "hel");
        co_await Harness::send(s, 'B', "lo");
        co_await Harness::send(s, 'E');
        answers.push_back(hex_of(bytes_of(co_await expect_kind(s, 'E'))));
        co_await Harness::send(s, 'F', R"({"name":"a.txt","size":1})");  // exists: refused
        answers.push_back(hex_of(bytes_of(co_await expect_kind(s, 'F'))));
        co_await Harness::send(s, 'F', R"({"name":"b.txt","size":4})");
        answers.push_back(hex_of(bytes_of(co_await expect_kind(s, 'F'))));
        // Two of four bytes are sent before the cancel. The accepted F for c.txt afterwards shows
        // that the cancel made room for another file.
        co_await Harness::send(s, 'B', "ab");
        co_await Harness::send(s, 'X');  // cancelled: b.txt never appears
        co_await Harness::send(s, 'F', R"({"name":"c.txt","size":2})");
        answers.push_back(hex_of(bytes_of(co_await expect_kind(s, 'F'))));
        co_await Harness::send(s, 'F', R"({"name":"d.txt","size":2})");  // one at a time
        // The stream ends here because c.txt is still open. This leaves a second unfinished file,
        // which must not stay in the inbox either.
        answers.push_back(co_await expect_kind(s, 'F'));
    });
    // In order: end without a file, a.txt opened, a.txt finished, the second a.txt refused, b.txt
    // opened, c.txt opened, and the closed stream.
    EXPECT_EQ(answers, (std::vector<std::string>{"00", "01", "01", "00", "01", "01", "<none>"}));
    EXPECT_EQ(m.h.error(), "Unexpected Nearby operation");
    EXPECT_EQ(test::read_text_file(join_path(inbox, "a.txt")).value_or(""), "hello");
    // The receiver may still be cleaning up after the session has returned, so the inbox is polled
    // until a single entry is left or the time is up.
    auto until = Clock::now() + 20s;
    auto entries = [&] {
        std::vector<std::string> names;
        // With an error code, an inbox that cannot be opened gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(inbox), ec))
            names.push_back(e.path().filename().string());
        return names;
    };
    while (entries().size() != 1 && Clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(entries(), std::vector<std::string>{"a.txt"});
}

TEST(SessionStart, RememberingAndAFailingInputHelper) {
    TX_SKIP_UNDER_WINE("its stand-in children over Wine's pipe threads take minutes and crashed once; the Linux run covers it");
    {
        MediaRun m(0x02);
        std::string sv;
        // Calls the harness directly, because remembering adds a step between the request and the
        // grant that MediaRun::run does not have.
        m.h.run(kGen5, [&](NearbyStream& s) -> asio::awaitable<void> {
            co_await Harness::put(s, std::string(1, '\x02'));
            // The host sends SV and holds back the grant until the viewer has answered S, that is,
            // until both sides have kept the pairing.
            sv = text_of(co_await Harness::get(s, 2));
            co_await Harness::put(s, "S");
            m.granted = text_of(co_await Harness::grant(s));
        });
        EXPECT_EQ(sv, "SV");
        EXPECT_EQ(m.granted, "F\x02");
        EXPECT_EQ(m.h.recorder_.saved.size(), 32u);
        // The fingerprint is the id that the recorder returned when it saved the secret.
        EXPECT_EQ(m.h.recorder_.fingerprint.value_or(""), "viewer-id");
        EXPECT_EQ(m.h.recorder_.states, (std::vector<std::string>{"Viewer saved", "Connected"}));
    }
    // The pairing fails on either side: the viewer confirms with S but the store refuses, or the
    // store works and the viewer answers N.
    for (bool store_fails : {false, true}) {
        MediaRun m(0x02);
        m.h.recorder_.fail_save = store_fails;
        m.h.run(kGen5, [&](NearbyStream& s) -> asio::awaitable<void> {
            co_await Harness::put(s, std::string(1, '\x02'));
            (void)co_await Harness::get(s, 2);
            co_await Harness::put(s, store_fails ? "S" : "N");
            m.granted = text_of(co_await Harness::grant(s));
        });
        // Without a stored pairing there is no grant at all. The session does not fall back to an
        // ordinary one that is not remembered.
        EXPECT_EQ(m.granted, "");
        EXPECT_EQ(m.h.error(), store_fails ? "Could not save this pairing. Reconnect with a code."
                                           : "The viewer did not confirm saving the pairing");
        EXPECT_TRUE(m.h.recorder_.states.empty());
    }
    {
        // Control, clipboard and files are approved, but the input helper does not start. Control
        // is lost and takes clipboard with it, so 0x0d shrinks to 0x08 and the session still
        // connects with video and files.
        MediaRun m(0x0d);
        m.h.input_.refuse_start = true;
        m.run([&](NearbyStream&) -> asio::awaitable<void> { co_return; });
        EXPECT_EQ(m.granted, "F\x08");
        EXPECT_EQ(m.h.recorder_.permissions, "Video, Files");
    }
}

TEST(UnframedMedia, ControlEndsWithoutBatchesAndViewOnlyEndsQuietly) {
    {
        // The second generation sends video as plain bytes with no record kinds. The 23 bytes are
        // the program's first line with its line break.
        MediaRun m(0x01);
        m.run([&](NearbyStream& s) -> asio::awaitable<void> {
            std::vector<std::uint8_t> b(23);
            (void)co_await read_exactly(s, b);
            EXPECT_EQ(text_of(b), "FIRST --video-h264-eco\n");
            // Three seconds without a batch are longer than the input lease, so the host ends
            // control while the viewer is still connected.
            asio::steady_timer t(co_await asio::this_coro::executor, 3s);
            co_await t.async_wait(use_nothrow);
        }, kGen2);
        EXPECT_EQ(m.granted, "O\x01");
        EXPECT_EQ(m.h.error(), "Control ended. Check host permission and reconnect.");
    }
    {
        MediaRun m(0x01);
        m.run([&](NearbyStream& s) -> asio::awaitable<void> {
            // A batch starts with its length in two bytes, highest first: 00 02 is followed by the
            // two characters "[]". The explicit sizes keep the zero bytes in the strings.
            co_await Harness::put(s, std::string("\x00\x02[]", 4));
            // A length of 1 is below the minimum of two, so this batch ends the session. Only the
            // first one reaches the input helper.
            co_await Harness::put(s, std::string("\x00\x01x", 3));
            asio::steady_timer t(co_await asio::this_coro::executor, 1s);
            co_await t.async_wait(use_nothrow);
        }, kGen2);
        EXPECT_EQ(m.h.input_.commands.size(), 1u);
        // Searches the flattened error, so the text is found even if it lies beneath an outer
        // message.
        EXPECT_EQ(m.h.full_error().find("Invalid event size") != std::string::npos, true) << m.h.full_error();
    }
    {
        // A viewer without control has nothing to send in this generation, so a single byte ends
        // the session.
        MediaRun m(0x00);
        m.run([&](NearbyStream& s) -> asio::awaitable<void> { co_await Harness::put(s, "x"); }, kGen2);
        EXPECT_EQ(m.h.error(), "Unexpected viewer data");
    }
}

}  // namespace
}  // namespace tarnvex
