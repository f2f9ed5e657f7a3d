// A stand-in for tarnvex-host in the panel tests. It appends its arguments to calls.log in the
// folder named by TX_FAKE_PANEL_DIR (one line per run, arguments separated by "|"), and answers
// from prepared files named after its first argument without leading dashes: WORD.out is
// printed on standard output, WORD.err on standard error, WORD.exit holds the exit code (0 when
// absent) and WORD.delay a wait in milliseconds before answering. "--panel-state" without a
// prepared answer fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/lock.h"

namespace {

bool read_file(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    out = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const char* dir_env = std::getenv("TX_FAKE_PANEL_DIR");
    if (!dir_env) return 90;
    std::string dir = dir_env;
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += '|';
        line += argv[i];
    }
    line += '\n';
    // Runs overlap (a poll beside an action): each appends its line under a lock of the log, so
    // lines never mix.
    if (auto log = tarnvex::open_lock_file(dir + "/calls.log", true)) {
        if (tarnvex::lock_file(*log, tarnvex::LockMode::Exclusive, true)) {
#ifdef _WIN32
            LARGE_INTEGER end{};
            SetFilePointerEx(log->get(), end, nullptr, FILE_END);
#else
            ::lseek(log->get(), 0, SEEK_END);
#endif
            (void)log->write_all(line);
            (void)tarnvex::unlock_file(*log);
        }
    }
    std::string word = argc > 1 ? argv[1] : "none";
    while (!word.empty() && word.front() == '-') word.erase(0, 1);
    std::string base = dir + "/" + word;
    std::string text;
    if (read_file(base + ".delay", text)) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(text.c_str())));
    bool answered = false;
    if (read_file(base + ".out", text)) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        answered = true;
    }
    if (read_file(base + ".err", text)) std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    if (read_file(base + ".exit", text)) return std::atoi(text.c_str());
    if (word == "panel-state" && !answered) return 1;
    return 0;
}
