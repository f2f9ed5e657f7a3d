/*
 * Runs the media part of a Nearby session: it starts a video child, makes sure it yields data,
 * then sends video out and takes viewer input in until one side ends. In framed mode, side
 * coroutines for records, video and ticks post wakes to one queue, and a single loop handles them
 * in turn, so the session state needs no lock. That loop also replaces the video child when the
 * wanted codec changes, and holds input back until the viewer acknowledges. Unframed mode races
 * two plain coroutines, with no queue and no codec switch.
 */
#include "common/nearby_media.h"

#include "common/json_strict.h"

#include <algorithm>
#include <cstring>

#include "common/helpers.h"
#include "common/nearby_receiver.h"
#include <asio/experimental/channel.hpp>

namespace tarnvex {

using namespace std::chrono_literals;

// Must agree with video_encoder_kind, which names the encoder for the same modes; in both, an
// unlisted mode falls to the default.
std::string_view video_mode_option(int mode) {
    switch (mode) {
        case kVideoModeHevcHigh: return "--video-hevc-high";
        case kVideoModeH264Eco: return "--video-h264-eco";
        default: return "--video";
    }
}

// These limits apply per attempt, so they add up: a quick run through three modes that all time
// out takes 3 + 0.3 + 3 + 0.3 + 3 = 9.6 seconds.
VideoStartLimits::VideoStartLimits() : quick(3s), normal(5s), normal_mode2(6s), pause(300ms) {}

VideoProcess::VideoProcess() : first_at_(0), mode_(kVideoModeH264) {}
VideoProcess::VideoProcess(VideoProcess&&) noexcept = default;
VideoProcess& VideoProcess::operator=(VideoProcess&&) noexcept = default;
// The body runs before the members are destroyed, so the pipe closes first and the child is
// dropped after it, the same order as in stop.
VideoProcess::~VideoProcess() { output_.close(); }

void VideoProcess::stop() {
    output_.close();
    // Assigning an empty child drops the old one, which kills it and waits for its end. A
    // coroutine still reading from this object has to be stopped before.
    child_ = HelperChild{};
    first_.clear();
    first_at_ = 0;
}

EncoderKind video_encoder_kind(int mode) {
    switch (mode) {
        case kVideoModeHevcHigh: return EncoderKind::HardwareHevc;
        case kVideoModeH264Eco: return EncoderKind::HardwareAvc;
        default: return EncoderKind::SoftwareAvc;
    }
}

// Hands out the chunk kept from the start check before it touches the pipe, so no video is lost.
// With 1000 bytes kept and a buffer of 600, the calls return 600, then 400, then fresh pipe data.
// A result of 0 from the pipe means the child closed its output.
asio::awaitable<Result<std::size_t>> VideoProcess::read(std::span<std::uint8_t> buffer) {
    if (first_at_ < first_.size()) {
        std::size_t n = std::min(buffer.size(), first_.size() - first_at_);
        std::memcpy(buffer.data(), first_.data() + first_at_, n);
        first_at_ += n;
        if (first_at_ == first_.size()) {
            first_.clear();
            // Clearing alone would keep the start buffer allocated for the rest of the stream.
            first_.shrink_to_fit();
            first_at_ = 0;
        }
        co_return n;
    }
    co_return co_await output_.read_some(buffer);
}

// Success means that the child has delivered its first bytes, not just that it started. There is
// no time limit in here; the caller wraps one around it. On an early return the local objects drop
// the child, so a failed attempt leaves none behind.
asio::awaitable<Result<VideoProcess>> spawn_video_process(const HelperLauncher& launcher, int mode) {
    auto command = helper_command(launcher, video_mode_option(mode));
    if (!command) co_return std::unexpected(std::move(command).error());
    // Always set; a marker for the encoder choice, read by nobody.
    command->options.env.emplace_back("TARNVEX_ENCODER", "auto");
    auto child = start_helper(*command);
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!child->process().stdout_pipe.valid()) co_return std::unexpected(make_error("Missing video pipe"));

    VideoProcess video;
    // The pipe is taken out before the child is moved on the next line, because afterwards the old
    // object no longer holds the process.
    video.output_ = AsyncPipe(co_await asio::this_coro::executor, std::move(child->process().stdout_pipe));
    video.child_ = std::move(*child);
    video.mode_ = mode;
    video.first_.resize(kVideoReadBuffer);
    auto n = co_await video.output_.read_some(video.first_);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return std::unexpected(make_error(std::string(kNoVideoText)));
    // Trimmed to what arrived, since read treats the size of first_ as the amount of video still
    // to hand out.
    video.first_.resize(*n);
    co_return std::move(video);
}

// Tries the modes in order and returns the first child that yields data. If none does, the error
// is that of the last mode tried; "Video unavailable" is left for an empty list.
asio::awaitable<Result<VideoProcess>> run_video_process(const HelperLauncher& launcher, const std::vector<int>& modes,
                                                        bool quick, const VideoStartLimits& limits) {
    Error last = make_error("Video unavailable");
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int mode : modes) {
        // Outside a quick start, kVideoModeH264 gets 6 seconds by default and the other modes get
        // 5.
        auto limit = quick ? limits.quick : (mode == kVideoModeH264 ? limits.normal_mode2 : limits.normal);
        auto tried = co_await with_timeout(spawn_video_process(launcher, mode), limit);
        if (tried) co_return std::move(tried);
        // The general time-out text is replaced by one that names the capture, so the caller can
        // tell what was slow.
        last = is_timeout(tried.error()) ? make_error(std::string(kCaptureTimedOutText)) : std::move(tried).error();
        if (mode != kVideoModeH264) {
            pause.expires_after(limits.pause);
            co_await pause.async_wait(use_nothrow);
        }
    }
    co_return std::unexpected(std::move(last));
}

}  // namespace tarnvex

namespace tarnvex {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

InputLink::~InputLink() = default;

MediaSwitches::MediaSwitches() : control(false), clipboard(false), files(false), adaptive(false), diagnostics(false) {}
CodecState::CodecState() : prefer_h264(false), hevc_bad(false), hevc_forced(false) {}
// The loop looks at video_silence and input_lease when it wakes, at the latest on the next tick.
// With a 2 second lease and a 1 second tick, an idle loop notices the expiry less than 3 seconds
// after the last input.
MediaLimits::MediaLimits()
    : viewer_silence(12s),
      video_silence(12s),
      input_lease(2s),
      tick(1s),
      switch_pause(350ms),
      file_start(3s),
      file_chunk(3s),
      file_finish(4s),
      unframed_video(12s),
      unframed_write(5s),
      unframed_input(2s),
      record_write(kRecordWriteLimit) {}
MediaContext::MediaContext() = default;

namespace {

// A coroutine beside the loop that the loop can cancel and wait for.
class SideTask {
public:
    SideTask() = default;
    SideTask(const SideTask&) = delete;
    SideTask& operator=(const SideTask&) = delete;
    // A destructor can ask for cancellation but not wait for it. The owner therefore has to
    // co_await stop before it frees anything the coroutine refers to.
    ~SideTask() { signal_.emit(asio::cancellation_type::all); }

    // Makes a new Done for each run, so one object can serve several runs in turn, as pump_ does
    // across codec switches. The earlier run must have been stopped first.
    void start(asio::any_io_executor ex, asio::awaitable<void> body) {
        done_ = std::make_shared<Done>(ex);
        // The completion handler keeps its own reference, because stop moves done_ away while the
        // coroutine may still be running.
        auto done = done_;
        asio::co_spawn(ex, std::move(body),
                       asio::bind_cancellation_slot(signal_.slot(), [done](std::exception_ptr) {
                           // The flag serves a stop that comes later, the channel one that is
                           // already waiting. An exception from the body is dropped here.
                           done->finished = true;
                           done->channel.try_send(std::error_code{}, true);
                       }));
    }
    // Returns once the body has finished, not merely been told to, so the objects it used may be
    // closed or replaced afterwards. Without a run, or on a second call, it does nothing.
    asio::awaitable<void> stop() {
        if (!done_) co_return;
        auto done = std::move(done_);
        if (!done->finished) {
            signal_.emit(asio::cancellation_type::all);
            auto [ec, ignored] = co_await done->channel.async_receive(use_nothrow);
            (void)ec;
            (void)ignored;
        }
    }

private:
    struct Done {
        explicit Done(asio::any_io_executor ex) : channel(ex, 1) {}
        asio::experimental::channel<void(std::error_code, bool)> channel;
        bool finished = false;
    };
    asio::cancellation_signal signal_;
    std::shared_ptr<Done> done_;
};

enum class WakeKind { Record, ReadFailed, Video, VideoFailed, Tick };

struct Wake {
    Wake() : kind(WakeKind::Tick), error(make_error("")), size(0), video(0) {}
    WakeKind kind;
    NearbyRecord record;
    Error error;
    std::vector<std::uint8_t> buffer;  // 5 reserved bytes, then the video data
    std::size_t size;
    unsigned video;                    // which video child produced it
};

using WakeChannel = asio::experimental::channel<void(std::error_code, Wake)>;

// The silence limit covers one whole record and starts anew with the next. When the queue is full
// the send waits, so a busy loop slows down reading from the viewer. A failed read is posted as
// the last wake and ends the coroutine.
asio::awaitable<void> read_records(NearbyStream& stream, WakeChannel& wakes, Clock::duration silence) {
    for (;;) {
        auto record = co_await with_timeout(read_record(stream), silence);
        Wake w;
        if (!record) {
            w.kind = WakeKind::ReadFailed;
            w.error = std::move(record).error();
            co_await wakes.async_send(std::error_code{}, std::move(w), use_nothrow);
            co_return;
        }
        w.kind = WakeKind::Record;
        w.record = std::move(*record);
        auto [ec] = co_await wakes.async_send(std::error_code{}, std::move(w), use_nothrow);
        if (ec) co_return;
    }
}

asio::awaitable<void> pump_video(VideoProcess& video, unsigned id, WakeChannel& wakes) {
    for (;;) {
        Wake w;
        w.video = id;
        // A new buffer each round, because the wake takes it along into the queue.
        w.buffer.resize(kMaxRecordSize);
        // Reading behind the reserved header lets write_record fill the header in place: 1000
        // bytes of video become a record of 1005 without a copy.
        auto n = co_await video.read(std::span(w.buffer).subspan(kRecordHeaderSize));
        if (!n) {
            w.kind = WakeKind::VideoFailed;
            w.error = std::move(n).error();
        } else {
            w.kind = *n == 0 ? WakeKind::VideoFailed : WakeKind::Video;
            w.size = *n;
            if (*n == 0) w.error = make_error("Capture ended");
        }
        // Taken before the send, which moves the wake away.
        bool last = w.kind == WakeKind::VideoFailed;
        auto [ec] = co_await wakes.async_send(std::error_code{}, std::move(w), use_nothrow);
        if (ec || last) co_return;
    }
}

// Ticks carry no data. They bring the loop back to its silence and lease checks when neither
// records nor video arrive.
asio::awaitable<void> tick(WakeChannel& wakes, Clock::duration every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(every);
        auto [ec] = co_await timer.async_wait(use_nothrow);
        if (ec) co_return;
        Wake w;
        w.kind = WakeKind::Tick;
        wakes.try_send(std::error_code{}, std::move(w));  // a full queue wakes the loop anyway
    }
}

// Borrows the characters, so the text has to live until the send is done.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Owns the video child and the input link, and borrows the stream, switches, codec state and
// context, which must outlive it. Wakes are handled one at a time, so a slow write or file step
// delays the ones behind it.
class MediaLoop {
public:
    MediaLoop(NearbyStream& stream, VideoProcess& video, std::unique_ptr<InputLink>& input,
              const MediaSwitches& switches, CodecState& codec, const MediaContext& context,
              asio::any_io_executor ex)
        : stream_(stream),
          video_(std::move(video)),
          input_(std::move(input)),
          sw_(switches),
          codec_(codec),
          ctx_(context),
          ex_(ex),
          wakes_(ex, 4) {}

    // Starts the side tasks, runs the loop, and then tears down in a fixed order whatever the
    // reason for the end.
    asio::awaitable<Error> run() {
        reader_.start(ex_, read_records(stream_, wakes_, ctx_.limits.viewer_silence));
        ticker_.start(ex_, tick(wakes_, ctx_.limits.tick));
        Error end = co_await body();
        // Closing the queue releases a task stuck on a full one. The tasks are then stopped before
        // video_, because the pump still reads from it, and before returning, because the reader
        // uses the caller's stream.
        wakes_.close();
        co_await pump_.stop();
        co_await reader_.stop();
        co_await ticker_.stop();
        receipt_.reset();
        input_.reset();
        video_.stop();
        co_return end;
    }

private:
    asio::awaitable<Status> send(char kind, std::span<const std::uint8_t> data) {
        co_return co_await send_record(stream_, kind, data, ctx_.limits.record_write);
    }
    asio::awaitable<Status> send_byte(char kind, std::uint8_t byte) {
        // The array lives in this coroutine's frame, so the span stays valid while the send is
        // suspended.
        std::uint8_t b[1] = {byte};
        co_return co_await send(kind, b);
    }

    // Sends the first chunk of a freshly started child, read straight from its pipe.
    asio::awaitable<Status> first_chunk(std::string_view condition) {
        std::vector<std::uint8_t> buffer(kMaxRecordSize);
        // Read here, before the pump starts, so the pipe has one reader at a time and a child
        // without data is reported with the given condition.
        auto n = co_await video_.read(std::span(buffer).subspan(kRecordHeaderSize));
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0) co_return std::unexpected(condition_failed(condition, *n, ">0"));
        if (auto w = co_await write_video(buffer, *n); !w) co_return w;
        last_video_ = Clock::now();
        // Raised before the new pump starts, so wakes of the previous child no longer match. The
        // first child gets 1, its replacement 2.
        ++video_id_;
        pump_.start(ex_, pump_video(video_, video_id_, wakes_));
        co_return Status{};
    }

    asio::awaitable<Status> write_video(std::vector<std::uint8_t>& buffer, std::size_t n) {
        bool hevc = video_.hevc();
        // The clock covers just the record write, so a slow connection counts and a slow encoder
        // does not. Once note_slow_send reports too much, HEVC is marked bad for codec_check to
        // consider.
        auto started = Clock::now();
        auto wrote = co_await write_record(stream_, hevc ? 'H' : 'V', std::span(buffer.data(), kRecordHeaderSize + n),
                                           ctx_.limits.record_write);
        if (!wrote) co_return wrote;
        auto now = Clock::now();
        if (hevc && note_slow_send(slow_, now, now - started)) codec_.hevc_bad = true;
        co_return Status{};
    }

    // Fractions are cut off: against a limit of 12 seconds, 11.9 counts as 11 and does not pass,
    // while 12.0 does.
    static bool whole_seconds_passed(Clock::time_point since, std::chrono::seconds limit) {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since) >= limit;
    }

    asio::awaitable<Error> body() {
        if (auto first = co_await first_chunk("the first read returned data"); !first) co_return first.error();
        // Starts the lease after the first chunk has gone out, so the time spent on that write is
        // not held against the viewer.
        last_input_ = Clock::now();
        for (;;) {
            if (whole_seconds_passed(last_video_, ctx_.limits.video_silence)) co_return make_error("Video stopped");
            // Applies while an input link is held. A session without control, or one waiting for
            // the acknowledgement after a switch, has no lease to lose.
            if (input_ && whole_seconds_passed(last_input_, ctx_.limits.input_lease))
                co_return make_error("Input lease expired");
            auto [ec, wake] = co_await wakes_.async_receive(use_nothrow);
            if (ec) co_return asio_error(ec);
            switch (wake.kind) {
                case WakeKind::Tick: break;
                case WakeKind::ReadFailed: co_return std::move(wake.error);
                case WakeKind::Record: {
                    auto handled = co_await handle(wake.record);
                    if (!handled) co_return std::move(handled).error();
                    break;
                }
                case WakeKind::Video:
                    if (wake.video != video_id_) break;  // from a child already stopped
                    last_video_ = Clock::now();
                    if (auto w = co_await write_video(wake.buffer, wake.size); !w) co_return w.error();
                    break;
                case WakeKind::VideoFailed:
                    // A stopped child may still have a failure in the queue; its old number keeps
                    // it from ending the session.
                    if (wake.video != video_id_) break;
                    co_return std::move(wake.error);
            }
            // Runs after each handled wake, so a changed preference or a slow send takes effect on
            // the same turn.
            if (auto s = co_await codec_check(); !s) co_return s.error();
        }
    }

    // Compares the wanted codec with the running one and replaces the child when they differ. An
    // error from here ends the session, since the old child is already gone by then.
    asio::awaitable<Status> codec_check() {
        // A switch waits for a file transfer to finish and for the last switch to be acknowledged.
        // Nothing is lost, as the comparison is made again on later turns.
        if (receipt_ || awaiting_ack_) co_return Status{};
        bool want_hevc = codec_.wants_hevc();
        if (want_hevc == video_.hevc()) co_return Status{};
        // The pump goes first because it reads from video_. The input link is dropped too, and a
        // new one is started when the viewer's A record arrives.
        co_await pump_.stop();
        video_.stop();
        input_.reset();
        asio::steady_timer pause(ex_, ctx_.limits.switch_pause);
        co_await pause.async_wait(use_nothrow);
        std::vector<int> modes;
        // With HEVC wanted, the list begins with it and falls back to H.264. With HEVC marked bad
        // it is left out. Otherwise H.264 is preferred, but HEVC stays ahead of the last choice.
        if (want_hevc)
            modes = {kVideoModeHevcHigh, kVideoModeH264Eco, kVideoModeH264};
        else if (codec_.hevc_bad)
            modes = {kVideoModeH264Eco, kVideoModeH264};
        else
            modes = {kVideoModeH264Eco, kVideoModeHevcHigh, kVideoModeH264};
        auto next = co_await run_video_process(ctx_.launcher, modes, true, ctx_.video_limits);
        if (!next) co_return std::unexpected(std::move(next).error());
        video_ = std::move(*next);
        // Notes that the child found is not the kind wanted. With nothing changed in codec_, the
        // next comparison would see the same mismatch and start another switch.
        if (!want_hevc && video_.hevc()) codec_.hevc_forced = true;
        if (want_hevc && !video_.hevc()) codec_.hevc_bad = true;
        slow_.clear();
        // Until the A record arrives, input batches are dropped and no further switch begins. R
        // goes out before the first chunk, so the viewer hears of the change before it gets data
        // from the new child.
        awaiting_ack_ = true;
        if (auto r = co_await send('R', {}); !r) co_return r;
        co_return co_await first_chunk("the first read after the switch returned data");
    }

    static Error unexpected() { return make_error(std::string(kUnexpectedOperationText)); }

    // Forwards a batch unless input is paused; Ok renews the lease.
    asio::awaitable<Result<bool>> deliver(std::vector<Event> events) {
        // False means dropped, not failed: batches the viewer sent before it learned of the switch
        // must not end the session.
        if (awaiting_ack_) co_return false;
        if (!input_) co_return std::unexpected(make_error("Control revoked"));
        InputCommand command{input_command::Events{std::move(events)}};
        auto reply = co_await input_->forward(command);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        if (!std::holds_alternative<input_reply::Ok>(*reply)) co_return std::unexpected(make_error("Control revoked"));
        last_input_ = Clock::now();
        co_return true;
    }

    // Carries out one viewer record. A returned error ends the session, which is how a record
    // without permission or of the wrong shape is treated. File and clipboard requests that merely
    // cannot be met are mostly answered with a negative record instead.
    asio::awaitable<Status> handle(const NearbyRecord& r) {
        const auto& d = r.data;
        switch (r.kind) {
            case 'A':
                // Valid once per switch: an A that nobody waits for, or one with data, is an
                // error.
                if (!awaiting_ack_ || !d.empty()) co_return std::unexpected(unexpected());
                if (sw_.control) {
                    input_.reset();
                    if (!ctx_.start_input) co_return std::unexpected(make_error("Input unavailable"));
                    auto started = co_await ctx_.start_input();
                    if (!started) co_return std::unexpected(std::move(started).error());
                    input_ = std::move(*started);
                    // Starting the helper takes time, so the lease begins when the link is ready.
                    last_input_ = Clock::now();
                }
                awaiting_ack_ = false;
                co_return Status{};
            case 'B': {
                if (!sw_.files) co_return std::unexpected(unexpected());
                // Chunks may still be under way after the receipt failed or was cancelled, so they
                // are ignored.
                if (!receipt_) co_return Status{};
                auto wrote = co_await with_timeout(write_file_chunk(*receipt_, d), ctx_.limits.file_chunk);
                if (!wrote) {
                    // A time-out ends the session. Other failures just drop the receipt, and the
                    // viewer learns of it when its E record is answered with 0.
                    if (is_timeout(wrote.error())) co_return wrote;
                    receipt_.reset();
                }
                co_return Status{};
            }
            case 'C': {
                if (!sw_.clipboard || !sw_.control) co_return std::unexpected(unexpected());
                if (!d.empty()) co_return std::unexpected(condition_failed("the record is empty"));
                if (input_) {
                    // Named: g++ 12 destroys temporaries of a co_await expression twice.
                    InputCommand copy{input_command::Copy{}};
                    auto reply = co_await input_->forward(copy);
                    if (!reply) co_return std::unexpected(std::move(reply).error());
                    if (auto* text = std::get_if<input_reply::Text>(&*reply); text && text->text.size() <= kMaxTextPayload)
                        co_return co_await send('C', text_bytes(text->text));
                }
                // Reached without an input link, with a reply that is not text, or with text above
                // kMaxTextPayload.
                co_return co_await send('D', {});
            }
            case 'E': {
                if (!sw_.files || !d.empty()) co_return std::unexpected(unexpected());
                if (!receipt_) co_return co_await send_byte('E', 0);
                // Taken out before finishing, so that receipt_ is empty whatever the outcome and
                // codec_check is no longer held back.
                auto receipt = std::move(receipt_);
                auto done = co_await with_timeout(finish_file_receipt(*receipt), ctx_.limits.file_finish);
                if (!done && is_timeout(done.error())) co_return done;
                co_return co_await send_byte('E', done ? 1 : 0);
            }
            case 'F': {
                // One file at a time: a second F before E or X, or before a failed chunk dropped
                // the receipt, is an error.
                if (!sw_.files || receipt_) co_return std::unexpected(unexpected());
                auto started = co_await with_timeout(start_file_receipt(ctx_.launcher, d), ctx_.limits.file_start);
                if (!started && is_timeout(started.error())) co_return std::unexpected(std::move(started).error());
                if (started) receipt_ = std::make_unique<FileReceipt>(std::move(*started));
                co_return co_await send_byte('F', started ? 1 : 0);
            }
            case 'I': {
                if (!sw_.control) co_return std::unexpected(unexpected());
                auto events = decode(d);
                if (!events) co_return std::unexpected(std::move(events).error());
                auto delivered = co_await deliver(std::move(*events));
                if (!delivered) co_return std::unexpected(std::move(delivered).error());
                co_return Status{};
            }
            case 'J': {
                // The first 8 bytes are not interpreted; they are sent back once the rest has been
                // delivered as input. Of a 20 byte record, 12 bytes are decoded and 8 returned. A
                // batch dropped during a switch gets no answer.
                if (!sw_.control) co_return std::unexpected(unexpected());
                if (!sw_.diagnostics || d.size() <= 8)
                    co_return std::unexpected(
                        condition_failed("diagnostics is granted and the data is longer than 8 bytes"));
                auto events = decode(std::span(d).subspan(8));
                if (!events) co_return std::unexpected(std::move(events).error());
                auto delivered = co_await deliver(std::move(*events));
                if (!delivered) co_return std::unexpected(std::move(delivered).error());
                if (*delivered) co_return co_await send('J', std::span(d).first(8));
                co_return Status{};
            }
            case 'K':
                // Has no effect beyond having been read, which restarts the silence limit of
                // read_records.
                if (!d.empty()) co_return std::unexpected(unexpected());
                co_return Status{};
            case 'P': {
                if (!sw_.clipboard || !sw_.control) co_return std::unexpected(unexpected());
                std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
                if (!valid_text_payload(text))
                    co_return std::unexpected(
                        condition_failed("the text is 1 to 65528 bytes long and holds no zero byte"));
                if (!json::valid_utf8(text)) co_return std::unexpected(make_error("Invalid UTF-8 text"));
                if (input_) {
                    // The text is copied into the command, as the view points into the record.
                    InputCommand paste{input_command::Paste{std::string(text)}};
                    auto reply = co_await input_->forward(paste);
                    if (!reply) co_return std::unexpected(std::move(reply).error());
                    if (std::holds_alternative<input_reply::Ok>(*reply)) co_return co_await send('P', {});
                }
                co_return co_await send('D', {});
            }
            case 'Q':
                if (!sw_.adaptive || d.size() != 1 || d[0] > 1) co_return std::unexpected(unexpected());
                // Just stores the wish; codec_check acts on it after this record.
                codec_.prefer_h264 = d[0] == 1;
                co_return Status{};
            case 'T': {
                if (!sw_.diagnostics || d.size() != 8) co_return std::unexpected(unexpected());
                std::uint64_t id = 0;
                // Most significant byte first: six zero bytes followed by 1 and 2 give 1 * 256 + 2
                // = 258.
                for (auto b : d) id = (id << 8) | b;
                std::optional<MetricsReply> reply;
                if (ctx_.metrics) reply = ctx_.metrics(id, video_encoder_kind(video_.mode()));
                // Without a metrics source, or when it has no reply, the request goes unanswered.
                if (!reply) co_return Status{};
                co_return co_await send('T', text_bytes(write_metrics_reply_json(*reply)));
            }
            case 'X':
                if (!sw_.files) co_return std::unexpected(unexpected());
                // Drops an unfinished receipt without an answer; with none open it changes
                // nothing.
                receipt_.reset();
                co_return Status{};
            default: co_return std::unexpected(unexpected());
        }
    }

    Result<std::vector<Event>> decode(std::span<const std::uint8_t> batch) {
        if (!ctx_.decode_batch) return fail("Input unavailable");
        return ctx_.decode_batch(batch);
    }

    NearbyStream& stream_;
    VideoProcess video_;
    std::unique_ptr<InputLink> input_;
    const MediaSwitches& sw_;
    CodecState& codec_;
    const MediaContext& ctx_;
    asio::any_io_executor ex_;
    WakeChannel wakes_;
    SideTask reader_, ticker_, pump_;
    std::unique_ptr<FileReceipt> receipt_;
    SlowSendWindow slow_;
    Clock::time_point last_video_{}, last_input_{};
    bool awaiting_ack_ = false;
    unsigned video_id_ = 0;
};

}  // namespace

// Moves the video child and the input link out of the caller's objects and releases both before it
// returns. The result is an Error in every case, because the loop ends for a reason, and a viewer
// who leaves shows up as a failed read.
asio::awaitable<Error> run_media_loop(NearbyStream& stream, VideoProcess& video, std::unique_ptr<InputLink>& input,
                                      const MediaSwitches& switches, CodecState& codec, const MediaContext& context) {
    auto loop = std::make_unique<MediaLoop>(stream, video, input, switches, codec, context,
                                            co_await asio::this_coro::executor);
    co_return co_await loop->run();
}

namespace {

constexpr std::size_t kMinFramedBatch = 2;
constexpr std::size_t kMaxFramedBatch = 8192;

// Sends the video bytes bare, with no record header. It has no successful end: it returns when a
// read or write fails, takes too long, or the child closes its output.
asio::awaitable<Status> unframed_video(NearbyStream& stream, VideoProcess& video, const MediaLimits& limits) {
    std::vector<std::uint8_t> buffer(kVideoReadBuffer);
    for (;;) {
        auto n = co_await with_timeout(video.read(buffer), limits.unframed_video);
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0)
            co_return fail("Video stopped. Check the screen sharing permissions, recorder and active display.");
        auto wrote = co_await with_timeout(write_exactly(stream, std::span<const std::uint8_t>(buffer.data(), *n)),
                                           limits.unframed_write);
        if (!wrote) co_return wrote;
    }
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_framed_batch(NearbyStream& stream) {
    std::uint8_t size[2];
    if (auto r = co_await read_exactly(stream, size); !r) co_return std::unexpected(std::move(r).error());
    // The length comes high byte first: 0x01 and 0x04 give 260. It is checked before the buffer is
    // allocated.
    std::size_t n = (std::size_t{size[0]} << 8) | size[1];
    if (n < kMinFramedBatch || n > kMaxFramedBatch) co_return fail("Invalid event size");
    std::vector<std::uint8_t> batch(n);
    if (auto r = co_await read_exactly(stream, batch); !r) co_return std::unexpected(std::move(r).error());
    co_return batch;
}

asio::awaitable<Status> unframed_input(NearbyStream& stream, InputLink& input, const MediaContext& context) {
    for (;;) {
        // The limit spans both the length and the batch, so a viewer that stays silent for 2
        // seconds by default loses the session.
        auto batch = co_await with_timeout(read_framed_batch(stream), context.limits.unframed_input);
        if (!batch) co_return std::unexpected(std::move(batch).error());
        if (!context.decode_batch) co_return fail("Input unavailable");
        auto events = context.decode_batch(*batch);
        if (!events) co_return std::unexpected(std::move(events).error());
        InputCommand command{input_command::Events{std::move(*events)}};
        auto reply = co_await with_timeout(input.forward(command), context.limits.unframed_input);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        if (!std::holds_alternative<input_reply::Ok>(*reply)) co_return fail("Control revoked");
    }
}

// Used when there is no input link and the viewer has nothing to send. The one-byte read stays
// pending until the viewer closes, which is the successful end, or until a byte arrives, which is
// an error.
asio::awaitable<Status> unframed_watch(NearbyStream& stream) {
    std::uint8_t byte[1];
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(byte), use_nothrow);
    if (!ec) co_return fail("Unexpected viewer data");
    if (is_end_of_stream(ec)) co_return Status{};
    co_return std::unexpected(asio_error(ec));
}

asio::awaitable<Status> unframed_viewer(NearbyStream& stream, std::unique_ptr<InputLink>& input,
                                        const MediaContext& context) {
    if (!input) co_return co_await unframed_watch(stream);
    auto r = co_await unframed_input(stream, *input, context);
    if (!r) co_return std::unexpected(with_context(std::move(r).error(), "Control ended. Check host permission and reconnect."));
    co_return r;
}

}  // namespace

// Returns the result of whichever side finishes first; the other is cancelled. Failures are values
// here, so an error ends the race just as a success does.
asio::awaitable<Status> run_unframed_media(NearbyStream& stream, VideoProcess& video,
                                           std::unique_ptr<InputLink>& input, const MediaContext& context) {
    using namespace asio::experimental::awaitable_operators;
    // Held as locals so that the child and the input link are released when this coroutine ends,
    // and not whenever the caller lets go of its objects.
    VideoProcess own = std::move(video);
    std::unique_ptr<InputLink> helper = std::move(input);
    auto outcome = co_await (unframed_video(stream, own, context.limits) || unframed_viewer(stream, helper, context));
    co_return std::visit([](auto& r) -> Status { return std::move(r); }, outcome);
}

}  // namespace tarnvex
