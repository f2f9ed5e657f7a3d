/*
 * Takes one viewer from an encrypted stream to running media. serve_nearby_session drives the
 * order: decide obtains the permissions, remember_viewer may store the viewer, the video and input
 * helpers start, the answer bytes go out, and a media loop runs until the session ends. The Access
 * value only shrinks on its way through effective_request, limit_grant and a failed input start.
 * The steps read and write the same stream one after another, so their order is also the wire
 * protocol the viewer must follow.
 */
#include "common/nearby_session_start.h"

namespace tarnvex {

using namespace std::chrono_literals;

SessionRecorder::~SessionRecorder() = default;
SessionLimits::SessionLimits() : request(8s), approval(45s), confirm(60s) {}
// A null recorder ends the session at once. Null events are noticed only when a question has to be
// asked or the connection is announced.
SessionStart::SessionStart() : events(nullptr), recorder(nullptr), remembered(false) {}

// Without a preset only remember can change here. With one, each permission needs both sides:
// control and clipboard requested against a preset with clipboard but no control gives neither,
// because clipboard also depends on the resulting control.
Access effective_request(const Access& requested, bool remembered, const std::optional<Access>& preset) {
    Access e = requested;
    if (remembered) e.remember = false;
    if (preset) {
        e.control = requested.control && preset->control;
        e.remember = e.remember && preset->remember;
        // Reads e.control, not requested.control, so it must come after control has been limited.
        e.clipboard = e.control && requested.clipboard && preset->clipboard;
        e.files = requested.files && preset->files;
        e.adaptive = requested.adaptive && preset->adaptive;
    }
    return e;
}

// Clipboard again needs control in the result. An answer of clipboard alone therefore grants
// nothing, even when the request held both.
Access limit_grant(const Access& answer, const Access& request) {
    Access g;
    g.control = answer.control && request.control;
    g.remember = answer.remember && request.remember;
    g.files = answer.files && request.files;
    g.clipboard = answer.clipboard && request.clipboard && g.control;
    g.adaptive = request.adaptive;
    return g;
}

std::string permissions_text(const Access& grant) {
    std::string text = "Video";
    if (grant.control) text += ", Control";
    if (grant.clipboard) text += ", Clipboard";
    if (grant.files) text += ", Files";
    return text;
}

namespace {

// The span only borrows the text, which must outlive any write that uses it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

asio::awaitable<Result<std::uint8_t>> read_byte(NearbyStream& stream) {
    std::uint8_t b[1];
    auto r = co_await read_exactly(stream, b);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return b[0];
}

// Any byte, the end or a failure of the stream while the user decides: the viewer has gone.
asio::awaitable<Status> viewer_left(NearbyStream& stream) {
    (void)co_await read_byte(stream);
    co_return fail(std::string(kViewerDisconnectedText));
}

// There are two levels of result: a failed wait is reported as a timeout whatever its cause, and
// an empty answer means declined. A real answer is still cut down to the request, so the reply
// cannot add permissions.
asio::awaitable<Result<Access>> wait_for_answer(AccessAnswer& answer, const Access& request,
                                                std::chrono::steady_clock::duration limit) {
    // The lambda takes the answer as a parameter, so the reference lives in the coroutine's own
    // frame and not in a capture.
    auto got = co_await with_timeout(
        [](AccessAnswer& a) -> asio::awaitable<Result<std::optional<Access>>> { co_return co_await a.wait(); }(answer),
        limit);
    if (!got) co_return fail(std::string(kApprovalTimedOutText));
    if (!*got) co_return fail(std::string(kDeclinedText));
    co_return limit_grant(**got, request);
}

// Steps up to the decision; any failure here is recorded as declined by the caller.
asio::awaitable<Result<Access>> decide(NearbyStream& stream, const SessionStart& start) {
    // A generation 1 stream sends no request byte and keeps this default value.
    Access requested;
    if (extended(stream)) {
        auto byte = co_await with_timeout(read_byte(stream), start.limits.request);
        if (!byte) co_return std::unexpected(std::move(byte).error());
        auto parsed = parse_access(*byte);
        if (!parsed) co_return std::unexpected(std::move(parsed).error());
        // Generation 2 knows only the values 0 to 3. A 4 is refused there even if parse_access
        // accepts it, while generation 3 and later may send it.
        if (!modern(stream) && *byte > 3)
            co_return std::unexpected(
                condition_failed("the stream is modern or the request value is at most 3", int(*byte), 3));
        requested = *parsed;
    }
    Access request = effective_request(requested, start.remembered, start.preset);

    // Presence alone skips the question; the value decides about control. A present false
    // therefore still approves, but without control. Files, clipboard and remember stay at their
    // defaults on this path.
    if (start.preapproval) {
        if (!start.remembered || !modern(stream)) co_return fail(std::string(kNeedsSavedViewerText));
        Access g;
        g.control = *start.preapproval && request.control;
        g.adaptive = request.adaptive;
        co_return g;
    }

    if (!start.events) co_return fail(std::string(kWindowClosedText));
    // The reply end travels with the question, and the answer end stays in this frame until the
    // wait below is over.
    auto [reply, answer] = make_access_question(co_await asio::this_coro::executor);
    nearby_event::Question q;
    q.reply = std::move(reply);
    q.address = start.peer;
    q.requested = request;
    q.remembered = start.remembered;
    if (auto sent = co_await send_nearby_event(*start.events, std::move(q)); !sent)
        co_return std::unexpected(std::move(sent).error());

    using namespace asio::experimental::awaitable_operators;
    // The first side to finish wins and the other is cancelled. A failed Result counts as
    // finishing, since it is a value and not an exception. The viewer must stay silent until it is
    // answered, because one early byte ends the session as a disconnect.
    auto outcome = co_await (wait_for_answer(answer, request, start.limits.approval) || viewer_left(stream));
    if (outcome.index() == 1) co_return std::unexpected(std::move(std::get<1>(outcome)).error());
    co_return std::move(std::get<0>(outcome));
}

// Sends "SV", waits for 'S', then derives the secret from the TLS session; the secret itself never
// crosses the stream. Saving comes after the confirmation because it replaces the earlier viewer,
// which must survive if this one does not confirm.
asio::awaitable<Status> remember_viewer(NearbyStream& stream, const SessionStart& start) {
    if (auto w = co_await write_exactly(stream, bytes_of("SV")); !w) co_return w;
    auto confirm = co_await with_timeout(read_byte(stream), start.limits.confirm);
    if (!confirm) co_return std::unexpected(std::move(confirm).error());
    if (*confirm != 'S') co_return fail("The viewer did not confirm saving the pairing");
    auto secret = export_resume_key(stream);
    if (!secret) co_return std::unexpected(std::move(secret).error());
    auto id = start.recorder->save_viewer(secret->span());
    if (!id) co_return std::unexpected(with_context(std::move(id).error(), "Could not save this pairing. Reconnect with a code."));
    // Must precede set_state, which writes the fingerprint out.
    start.recorder->set_fingerprint(*id);
    co_return start.recorder->set_state("Viewer saved");
}

}  // namespace

asio::awaitable<Status> serve_nearby_session(NearbyStream& stream, const SessionStart& start) {
    // Checked first because the later steps, including the declined path, use the recorder without
    // testing it.
    if (!start.recorder) co_return fail("No session record");
    auto decided = co_await decide(stream, start);
    if (!decided) {
        // If the state cannot be recorded, that error is returned in place of the reason for the
        // refusal.
        if (auto s = start.recorder->set_state("Declined or expired"); !s) co_return s;
        co_return std::unexpected(std::move(decided).error());
    }
    Access grant = *decided;

    // This exchange comes before the answer, so a viewer being remembered sees "SV" first. Any
    // failure in it ends the session.
    if (grant.remember) {
        if (auto r = co_await remember_viewer(stream, start); !r) co_return r;
    }

    std::vector<int> modes = grant.adaptive ? std::vector<int>{kVideoModeHevcHigh, kVideoModeH264Eco, kVideoModeH264}
                                            : std::vector<int>{kVideoModeH264Eco, kVideoModeH264};
    // Video starts before the answer is written, so a viewer is not told it is connected when no
    // video can be produced.
    auto video = co_await run_video_process(start.media.launcher, modes, false, start.media.video_limits);
    if (!video) co_return std::unexpected(std::move(video).error());

    std::unique_ptr<InputLink> input;
    if (grant.control) {
        // Starting from a failure lets a missing start_input take the same branch as one that
        // failed or gave a null link.
        Result<std::unique_ptr<InputLink>> started = fail("Input unavailable");
        if (start.media.start_input) started = co_await start.media.start_input();
        if (started && *started) {
            input = std::move(*started);
        } else {
            // The session goes on without input.
            grant.control = false;
            grant.clipboard = false;
        }
    }

    int generation = protocol_generation(stream);
    // Built after the input attempt, so the viewer learns what it really has and not what was
    // approved.
    std::uint8_t answer[2] = {0, access_byte(grant)};
    if (modern(stream)) {
        answer[0] = 'F';
    } else if (extended(stream)) {
        answer[0] = 'O';
    } else {
        // Generation 1 gets the fixed answer "OK", which has no room for permissions, so a grant
        // that is not empty cannot be expressed.
        if (grant != Access{})
            co_return std::unexpected(condition_failed("the grant is empty", access_text(grant), access_text(Access{})));
        answer[0] = 'O';
        answer[1] = 'K';
    }
    if (auto w = co_await write_exactly(stream, answer); !w) co_return w;

    // Only stored here; the set_state call that follows writes it.
    start.recorder->set_connected(permissions_text(grant));
    if (auto s = start.recorder->set_state("Connected"); !s) co_return s;
    if (!start.events) co_return fail(std::string(kWindowClosedText));
    nearby_event::Connected connected;
    connected.granted = grant;
    connected.address = start.peer;
    if (auto sent = co_await send_nearby_event(*start.events, std::move(connected)); !sent) co_return sent;

    // Generations 3 to 5 use the framed loop and older ones the unframed one. Both borrow video
    // and input, which this frame keeps alive until the loop returns.
    if (generation >= 3) {
        MediaSwitches switches;
        switches.control = input != nullptr;
        switches.clipboard = grant.clipboard;
        switches.files = grant.files;
        // A generation 3 viewer may hold the adaptive grant, but the switch stays off because it
        // needs generation 4.
        switches.adaptive = grant.adaptive && generation >= 4;
        switches.diagnostics = generation == 5;
        CodecState codec;
        codec.hevc_bad = !video->hevc();
        Error end = co_await run_media_loop(stream, *video, input, switches, codec, start.media);
        co_return std::unexpected(std::move(end));
    }
    co_return co_await run_unframed_media(stream, *video, input, start.media);
}

}  // namespace tarnvex
