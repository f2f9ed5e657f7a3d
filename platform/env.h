// Environment variables, paths and the running program's own location.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarnvex {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// The variable's value, or none when it is not set.
std::optional<std::string> get_env(const char* name);
// Sets or (value none) removes a variable of this process.
void set_env(const char* name, const std::optional<std::string>& value);

// An absolute path on this platform: "/..." on Linux; "C:\...", "C:/..." or "\\server\..." on
// Windows.
bool is_absolute_path(std::string_view path);
std::string join_path(std::string_view dir, std::string_view name);
// The folder part of a path ("" when there is none).
std::string parent_path(std::string_view path);

// The full path of the running executable.
Result<std::string> own_executable_path();
// A program installed beside the running executable (name without ".exe"; added on Windows).
Result<std::string> sibling_program(std::string_view name);

}  // namespace tarnvex
