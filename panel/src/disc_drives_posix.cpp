#include <fstream>
#include <sstream>

#include "panel/src/disc.h"

namespace tarnvex::panel {

namespace {

// /proc/mounts escapes space, tab, newline and backslash as octal.
std::string unescape_mount(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                char c = s[i + k];
                if (c < '0' || c > '7') ok = false;
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

// The stand-in of the optical drives: mounted optical disc file systems, in mount order.
std::vector<std::string> optical_roots() {
    std::vector<std::string> roots;
    std::ifstream mounts("/proc/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, dir, type;
        if (!(fields >> device >> dir >> type)) continue;
        if (type == "iso9660" || type == "udf") roots.push_back(unescape_mount(dir));
    }
    return roots;
}

}  // namespace tarnvex::panel
