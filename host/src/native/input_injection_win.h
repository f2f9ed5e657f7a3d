// The SendInput records of each event, with the sending call replaceable for tests.
#pragma once

#include <windows.h>

#include <functional>

#include "host/src/native/input_injection.h"

namespace tarnvex {

// Sends one INPUT; true when it was delivered.
using SendOneInput = std::function<bool(const INPUT&)>;

// One SendInput call per INPUT, in order; a wheel stops at the first failed call.
bool inject_event_with(const Event& event, const SendOneInput& send);

// SendInput with exactly this one record.
bool send_one_input(const INPUT& input);

}  // namespace tarnvex
