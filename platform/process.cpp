/*
 * Holds the process code that needs no system calls of its own: argument quoting, reading a pipe
 * to its end, and running a child with captured output. run_captured spawns the child with three
 * pipes, drains stdout and stderr on two threads while it feeds stdin, then waits, joins and sorts
 * out the errors.
 */
#include "platform/process.h"

#include <thread>

namespace tarnvex {

// A run of backslashes is special only before a quote, so it is counted first and written once the
// next character is known. For example, a\"b becomes "a\\\"b": one backslash doubled, plus one for
// the quote. An empty argument becomes "", or it would vanish from the command line.
std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
            backslashes = 0;
        } else {
            out.append(backslashes, '\\');
            out += c;
            backslashes = 0;
        }
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

Result<std::string> read_all(const FileHandle& pipe) {
    std::string out;
    std::byte buf[16384];
    for (;;) {
        auto n = pipe.read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
}

Result<Captured> run_captured(SpawnOptions options, std::string_view input, std::chrono::milliseconds limit) {
    options.in = Stdio::Pipe;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    auto child = TX_TRY(spawn_process(options));
    Captured result;
    Status out_status, err_status;
    // Both readers start before the input is written; otherwise a child blocked on a full output
    // pipe would stop reading stdin and both sides would hang. Each thread writes its own fields,
    // which are read after the joins, so no lock is needed.
    std::thread out_reader([&] {
        auto r = read_all(child.stdout_pipe);
        if (r) result.out = std::move(*r);
        else out_status = fail(r.error());
    });
    std::thread err_reader([&] {
        auto r = read_all(child.stderr_pipe);
        if (r) result.err = std::move(*r);
        else err_status = fail(r.error());
    });
    Status in_status = input.empty() ? Status{} : child.stdin_pipe.write_all(input);
    // Closing stdin gives the child its end of input, without which a child reading to the end
    // would not finish.
    child.stdin_pipe.close();
    auto code = child.wait_for(limit);
    bool timed_out = code && !code->has_value();
    if (timed_out) {
        (void)child.kill();
        (void)child.wait();
    }
    // The joins come before any return, since the threads refer to locals and destroying a
    // joinable std::thread terminates the program.
    out_reader.join();
    err_reader.join();
    if (!code) return fail(code.error());
    if (timed_out) return fail("child process did not end in time");
    result.exit_code = **code;
    (void)in_status;  // a child that ends without reading its input is not an error here
    if (!out_status) return fail(out_status.error());
    if (!err_status) return fail(err_status.error());
    return result;
}

}  // namespace tarnvex
