/*
 * Starts and controls child processes on Windows through CreateProcessW. spawn_process builds a
 * quoted command line and an environment block, prepares one inheritable handle per standard
 * stream, and names those handles in an attribute list so that no others pass to the child. The
 * Process it returns owns the process handle and the parent's pipe ends. wait and try_wait both go
 * through wait_for, which stores the exit code once the child has ended.
 */
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "platform/process.h"
#include "platform/wide.h"

namespace tarnvex {

// Taking the handle and leaving null behind means that one object closes it.
Process::Process(Process&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      pid_(std::exchange(o.pid_, 0)),
      handle_(std::exchange(o.handle_, nullptr)),
      exit_code_(o.exit_code_) {}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        // The old handle must be closed before it is overwritten, or it would leak; closing it
        // doesn't end the old child.
        if (handle_) CloseHandle(handle_);
        stdin_pipe = std::move(o.stdin_pipe);
        stdout_pipe = std::move(o.stdout_pipe);
        stderr_pipe = std::move(o.stderr_pipe);
        pid_ = std::exchange(o.pid_, 0);
        handle_ = std::exchange(o.handle_, nullptr);
        exit_code_ = o.exit_code_;
    }
    return *this;
}

Process::~Process() {
    if (handle_) CloseHandle(handle_);
}

Result<std::optional<int>> Process::wait_for(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    // Limits above 0x7fffffff ms, about 24.8 days, become a wait without end.
    DWORD ms = limit.count() > 0x7fffffff ? INFINITE : static_cast<DWORD>(limit.count());
    DWORD r = WaitForSingleObject(handle_, ms);
    if (r == WAIT_TIMEOUT) return std::optional<int>{};
    if (r != WAIT_OBJECT_0) return fail(last_os_error());
    DWORD code = 0;
    if (!GetExitCodeProcess(handle_, &code)) return fail(last_os_error());
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

Result<int> Process::wait() {
    // 0x7fffffff + 1 is just past the largest finite limit in wait_for, so this waits with
    // INFINITE.
    auto r = TX_TRY(wait_for(std::chrono::milliseconds(0x7fffffffLL + 1)));
    if (!r) return fail("process did not end");
    return *r;
}

// A zero timeout makes WaitForSingleObject report the current state without blocking.
Result<std::optional<int>> Process::try_wait() { return wait_for(std::chrono::milliseconds(0)); }

Status Process::kill() {
    if (exit_code_) return {};
    if (!TerminateProcess(handle_, 1)) {
        DWORD code = 0;
        // TerminateProcess fails for a process that has already ended. An exit code other than
        // STILL_ACTIVE shows that case, which counts as success.
        if (GetExitCodeProcess(handle_, &code) && code != STILL_ACTIVE) return {};
        return fail(last_os_error());
    }
    return {};
}

namespace {

// Closes its handle at scope end. Both null and INVALID_HANDLE_VALUE count as empty, because
// CreateFileW reports failure with the latter.
struct OwnedHandle {
    HANDLE h = nullptr;
    ~OwnedHandle() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// An inheritable copy of h for the child; the original stays private.
Status inheritable_copy(HANDLE h, OwnedHandle& out) {
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out.h, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return fail(last_os_error());
    return {};
}

Status open_null(bool for_read, OwnedHandle& out) {
    // TRUE makes the handle inheritable from the start, so it needs no second copy.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out.h = CreateFileW(L"NUL", for_read ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                        OPEN_EXISTING, 0, nullptr);
    if (out.h == INVALID_HANDLE_VALUE) return fail(last_os_error());
    return {};
}

// Windows environment names ignore case, so PATH matches Path=C:\x. The '=' check at the name's
// length keeps PATH from matching PATHEXT.
bool env_name_equal(std::wstring_view entry, std::wstring_view name) {
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
    return true;
}

}  // namespace

Result<Process> spawn_process(const SpawnOptions& options) {
    std::wstring cmdline = widen(quote_windows_argument(options.program));
    for (auto& a : options.args) cmdline += L" " + widen(quote_windows_argument(a));

    // Environment block: the inherited one with the changes applied.
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a row of zero-terminated strings ended by an empty one; the + 1 steps over
        // each terminator.
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (auto& [name, value] : options.env) {
        std::wstring wname = widen(name);
        std::erase_if(entries, [&](const std::wstring& e) { return env_name_equal(e, wname); });
        if (value) entries.push_back(wname + L"=" + widen(*value));
    }
    // Rebuilds the same layout: A=1 and B=2 become A=1\0B=2\0\0.
    std::wstring env_block;
    for (auto& e : entries) {
        env_block += e;
        env_block += L'\0';
    }
    env_block += L'\0';

    OwnedHandle child_in, child_out, child_err;
    FileHandle parent_in, parent_out, parent_err;
    // Fills child_end with an inheritable handle for one stream and, for a pipe, parent_end with
    // the private opposite end.
    auto plan = [&](Stdio mode, DWORD std_id, bool child_reads, OwnedHandle& child_end,
                    FileHandle& parent_end) -> Status {
        if (mode == Stdio::Pipe) {
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
            HANDLE r = nullptr, w = nullptr;
            if (!CreatePipe(&r, &w, &sa, 0)) return fail(last_os_error());
            // rr and ww own both private ends from here, so an early return closes them. After the
            // move below, the child's original closes and its inheritable copy remains.
            FileHandle rr(r), ww(w);
            TX_TRY(inheritable_copy(child_reads ? r : w, child_end));
            parent_end = child_reads ? std::move(ww) : std::move(rr);
            return {};
        }
        // A program without a console may have no standard handles. The child then gets NUL, as it
        // does for Stdio::Null.
        if (mode == Stdio::Inherit) {
            HANDLE h = GetStdHandle(std_id);
            if (h && h != INVALID_HANDLE_VALUE && inheritable_copy(h, child_end)) return {};
            child_end.h = nullptr;
        }
        return open_null(child_reads, child_end);
    };
    TX_TRY(plan(options.in, STD_INPUT_HANDLE, true, child_in, parent_in));
    TX_TRY(plan(options.out, STD_OUTPUT_HANDLE, false, child_out, parent_out));
    TX_TRY(plan(options.err, STD_ERROR_HANDLE, false, child_err, parent_err));

    // Only the three standard handles are handed down, whatever else is inheritable.
    HANDLE list[3] = {child_in.h, child_out.h, child_err.h};
    std::size_t count = 3;
    if (child_err.h == child_out.h) count = 2;
    SIZE_T attr_size = 0;
    // This first call is expected to fail; it only reports the buffer size that the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail(last_os_error());
    // Declared after attr_buf, so the list is deleted before its memory is freed.
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } guard{attrs};
    // The attribute list keeps a pointer to the handle array, not a copy, so `list` must stay
    // alive until CreateProcessW is done.
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE),
                                   nullptr, nullptr))
        return fail(last_os_error());

    STARTUPINFOEXW si{};
    // The size of the extended structure goes with EXTENDED_STARTUPINFO_PRESENT; with it Windows
    // reads lpAttributeList.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in.h;
    si.StartupInfo.hStdOutput = child_out.h;
    si.StartupInfo.hStdError = child_err.h;
    si.lpAttributeList = attrs;
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (options.no_window) flags |= CREATE_NO_WINDOW;
    // Windows ignores CREATE_NO_WINDOW beside CREATE_NEW_CONSOLE, so new_console wins when both
    // are set.
    if (options.new_console) flags |= CREATE_NEW_CONSOLE;
    std::wstring program = widen(options.program);
    std::wstring cwd = options.cwd ? widen(*options.cwd) : std::wstring();
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to the command line, hence the mutable data(). Inheritance must be
    // TRUE for the handle list to work.
    if (!CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env_block.data(),
                        options.cwd ? cwd.c_str() : nullptr, &si.StartupInfo, &pi))
        return fail(last_os_error());
    CloseHandle(pi.hThread);
    Process p;
    p.pid_ = pi.dwProcessId;
    p.handle_ = pi.hProcess;
    // The child's copies close when this function returns. The parent then holds no write end of
    // the output pipes, so read_all can reach their end.
    p.stdin_pipe = std::move(parent_in);
    p.stdout_pipe = std::move(parent_out);
    p.stderr_pipe = std::move(parent_err);
    return p;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace tarnvex
