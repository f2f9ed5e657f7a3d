// The video service of the desktop agent.
#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/local_socket.h"

namespace tarnvex {

// Serves one video stream in the mode of the option word ("--video", "--video-vaapi",
// "--video-hevc-high", "--video-hevc-ultra", "--video-h264-eco") on the connected stream;
// returns when the stream ends. The caller holds the capture lock and screen.lock meanwhile.
Status serve_video(std::string_view option_word, const LocalStream& stream);

}  // namespace tarnvex
