// The media loop's input link over the `--input` helper child.
#pragma once

#include <memory>

#include "common/nearby_media.h"
#include "host/src/input_helper.h"

namespace tarnvex {

std::unique_ptr<InputLink> make_input_link(InputHelper helper);

// Starts a helper (checking allow-input) each time the session asks for one.
InputStarter input_helper_starter(const InputHelperOptions& options);

// The viewer's batches, decoded and checked as the helper client does.
InputBatchDecoder input_batch_decoder();

}  // namespace tarnvex
