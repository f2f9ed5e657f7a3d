// The X key symbol that stands in for each key of the table (X11 stand-in only).
#pragma once

#include "host/src/native/input_injection.h"

namespace tarnvex {

// The key symbol of the US layout for the key; 0 (NoSymbol) for none.
unsigned long x_keysym_for(const KeyStroke& key);

}  // namespace tarnvex
