// Until the video service is built, every video stream is refused.
#include "host/src/native/video_service.h"

namespace tarnvex {

Status serve_video(std::string_view, const LocalStream&) { return fail("service disabled"); }

}  // namespace tarnvex
