// Yes-or-no questions of the panel: a modal box with no owner, the warning icon and No as the
// default button. Where there is no desktop, a question on the terminal; No when there is none.
#pragma once

#include <string_view>

namespace tarnvex::panel {

bool confirm_box(std::string_view question, std::string_view caption);

}  // namespace tarnvex::panel
