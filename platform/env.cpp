/*
 * Joins and splits paths purely as text, and combines the two to name a program in the running
 * executable's folder.
 */
#include "platform/env.h"

namespace tarnvex {

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // An empty dir gets no separator, so the name stays relative instead of landing at the root.
    if (!out.empty() && out.back() != '/' && out.back() != path_separator) out += path_separator;
    out += name;
    return out;
}

std::string parent_path(std::string_view path) {
    auto pos = path.find_last_of(path_separator == '/' ? "/" : "\\/");
    if (pos == std::string_view::npos) return {};
    // Keeps the root: the parent of "/x" is "/", not "".
    if (pos == 0) return std::string(path.substr(0, 1));
    return std::string(path.substr(0, pos));
}

Result<std::string> sibling_program(std::string_view name) {
    auto self = TX_TRY(own_executable_path());
    std::string file(name);
#ifdef _WIN32
    file += ".exe";
#endif
    return join_path(parent_path(self), file);
}

}  // namespace tarnvex
