#include "common/nearby_media.h"

#include <algorithm>
#include <cstring>

namespace tarnvex {

using namespace std::chrono_literals;

std::string_view video_mode_option(int mode) {
    switch (mode) {
        case kVideoModeHevcHigh: return "--video-hevc-high";
        case kVideoModeH264Eco: return "--video-h264-eco";
        default: return "--video";
    }
}

VideoStartLimits::VideoStartLimits() : quick(3s), normal(5s), normal_mode2(6s), pause(300ms) {}

VideoProcess::VideoProcess() : first_at_(0), mode_(kVideoModeH264) {}
VideoProcess::VideoProcess(VideoProcess&&) noexcept = default;
VideoProcess& VideoProcess::operator=(VideoProcess&&) noexcept = default;
VideoProcess::~VideoProcess() { output_.close(); }

asio::awaitable<Result<std::size_t>> VideoProcess::read(std::span<std::uint8_t> buffer) {
    if (first_at_ < first_.size()) {
        std::size_t n = std::min(buffer.size(), first_.size() - first_at_);
        std::memcpy(buffer.data(), first_.data() + first_at_, n);
        first_at_ += n;
        if (first_at_ == first_.size()) {
            first_.clear();
            first_.shrink_to_fit();
            first_at_ = 0;
        }
        co_return n;
    }
    co_return co_await output_.read_some(buffer);
}

asio::awaitable<Result<VideoProcess>> spawn_video_process(const HelperLauncher& launcher, int mode) {
    auto command = helper_command(launcher, video_mode_option(mode));
    if (!command) co_return std::unexpected(std::move(command).error());
    // Always set; a marker for the encoder choice, read by nobody.
    command->options.env.emplace_back("TARNVEX_ENCODER", "auto");
    auto child = start_helper(*command);
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!child->process().stdout_pipe.valid()) co_return std::unexpected(make_error("Missing video pipe"));

    VideoProcess video;
    video.output_ = AsyncPipe(co_await asio::this_coro::executor, std::move(child->process().stdout_pipe));
    video.child_ = std::move(*child);
    video.mode_ = mode;
    video.first_.resize(kVideoReadBuffer);
    auto n = co_await video.output_.read_some(video.first_);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return std::unexpected(make_error(std::string(kNoVideoText)));
    video.first_.resize(*n);
    co_return std::move(video);
}

asio::awaitable<Result<VideoProcess>> run_video_process(const HelperLauncher& launcher, const std::vector<int>& modes,
                                                        bool quick, const VideoStartLimits& limits) {
    Error last = make_error("Video unavailable");
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int mode : modes) {
        auto limit = quick ? limits.quick : (mode == kVideoModeH264 ? limits.normal_mode2 : limits.normal);
        auto tried = co_await with_timeout(spawn_video_process(launcher, mode), limit);
        if (tried) co_return std::move(tried);
        last = is_timeout(tried.error()) ? make_error(std::string(kCaptureTimedOutText)) : std::move(tried).error();
        if (mode != kVideoModeH264) {
            pause.expires_after(limits.pause);
            co_await pause.async_wait(use_nothrow);
        }
    }
    co_return std::unexpected(std::move(last));
}

}  // namespace tarnvex
