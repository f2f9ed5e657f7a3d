// Stands in for the host's video stream modes in the Nearby session tests. The argument is the
// mode's option; TX_FAKE_VIDEO ("--video=stream,--video-h264-eco=hang", ...) says what each
// option does, "stream" when unnamed:
//   stream  "FIRST <option>\n", then "frame N\n" every 20 ms until the pipe closes
//   once    the first line, then exit (the stream ends)
//   stall   the first line, then silence
//   hang    silence from the start
//   end     exit at once without output
// With --receive it runs TX_FAKE_RECEIVER --receive in its place.
// TX_FAKE_VIDEO_LOG names a file to which each start appends its option and a line break.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc != 2) return 64;
    std::string option = argv[1];
    // Files go to the real receiver named by TX_FAKE_RECEIVER, on this program's own pipes.
    if (option == "--receive") {
        const char* receiver = std::getenv("TX_FAKE_RECEIVER");
        if (!receiver) return 65;
        char* args[] = {const_cast<char*>(receiver), argv[1], nullptr};
#ifdef _WIN32
        return static_cast<int>(_spawnv(_P_WAIT, receiver, args));
#else
        execv(receiver, args);
        return 66;
#endif
    }
    if (const char* log = std::getenv("TX_FAKE_VIDEO_LOG")) {
        if (FILE* f = std::fopen(log, "ab")) {
            std::fprintf(f, "%s\n", option.c_str());
            std::fclose(f);
        }
    }
    std::string plan = std::getenv("TX_FAKE_VIDEO") ? std::getenv("TX_FAKE_VIDEO") : "";
    std::string behaviour = "stream";
    for (std::size_t at = 0; at <= plan.size();) {
        std::size_t end = plan.find(',', at);
        if (end == std::string::npos) end = plan.size();
        std::string item = plan.substr(at, end - at);
        auto eq = item.find('=');
        if (eq != std::string::npos && item.substr(0, eq) == option) behaviour = item.substr(eq + 1);
        at = end + 1;
    }
    auto forever = [] {
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    if (behaviour == "end") return 0;
    if (behaviour == "hang") forever();
    std::string first = "FIRST " + option + "\n";
    if (std::fwrite(first.data(), 1, first.size(), stdout) != first.size() || std::fflush(stdout) != 0) return 1;
    if (behaviour == "once") return 0;
    if (behaviour == "stall") forever();
    for (unsigned n = 1;; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string line = "frame " + std::to_string(n) + "\n";
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) return 0;
    }
}
