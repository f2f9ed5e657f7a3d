/*
 * Builds, wraps and prints error values. Wrapping grows the cause list from the front, and the
 * printing functions walk it in that order.
 */
#include "platform/error.h"

namespace tarnvex {

Error with_context(Error inner, std::string message) {
    // The system code moves to the outer error, so checks such as is_not_found still work after
    // wrapping.
    Error outer{std::move(message), {}, inner.os_code};
    outer.causes.reserve(inner.causes.size() + 1);
    // Wrapping "middle" (cause "deepest") in "top" gives the causes "middle", "deepest".
    outer.causes.push_back(std::move(inner.message));
    for (auto& c : inner.causes) outer.causes.push_back(std::move(c));
    return outer;
}

std::string flatten(const Error& e) {
    std::string text = e.message;
    for (const auto& c : e.causes) {
        text += ": ";
        text += c;
    }
    return text;
}

// The system code is dropped along with the causes.
Error flattened(const Error& e) { return make_error(flatten(e)); }

std::string error_report(const Error& e) {
    std::string text = "Error: " + e.message + "\n";
    if (e.causes.empty()) return text;
    text += "\nCaused by:\n";
    if (e.causes.size() == 1) {
        text += "    " + e.causes.front() + "\n";
        return text;
    }
    for (std::size_t i = 0; i < e.causes.size(); ++i)
        text += "    " + std::to_string(i) + ": " + e.causes[i] + "\n";
    return text;
}

Error condition_failed(std::string_view condition) {
    return make_error("Condition failed: " + std::string(condition));
}

}  // namespace tarnvex
