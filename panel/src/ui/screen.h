// What the panel's window draws: the header, the tab bar, the notice line and the four tabs,
// built with Dear ImGui from the Panel's fields only. Pressing a button calls run_action.
#pragma once

#include <string>
#include <vector>

#include "panel/src/panel.h"

struct ImFont;

namespace tarnvex::panel {

struct ScreenFonts {
    ImFont* text = nullptr;        // 1 rem
    ImFont* bold = nullptr;        // 1 rem, weight 700
    ImFont* semibold = nullptr;    // 1 rem, weight 600
    ImFont* heading = nullptr;     // 1.25 rem, weight 700
    ImFont* note = nullptr;        // 0.875 rem
    ImFont* button = nullptr;      // 0.875 rem, weight 600
    float rem = 16.0f;
};

// Loads the fonts into the current ImGui context: the given regular and bold font files where
// they exist, else ImGui's own font. `rem` is the root font size in pixels.
ScreenFonts load_fonts(const std::vector<std::string>& regular, const std::vector<std::string>& bold, float rem);

// Draws the panel over the whole display area of the current frame.
void render(Panel& panel, const ScreenFonts& fonts);

}  // namespace tarnvex::panel
