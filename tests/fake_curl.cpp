// Stands in for the system's curl in the web update tests: it serves files of a folder and never
// touches the network. The last argument is the URL; the path after its origin names a file under
// FAKE_CURL_ROOT, written to standard output. A missing file exits 22 (curl's --fail code).
//   FAKE_CURL_RECORD  a file to which each run appends its arguments, one a line, and a blank line
//   FAKE_CURL_ENDLESS =1: writes without end, until it is stopped
//   FAKE_CURL_EXIT    the exit code after a served file (default 0)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    std::string record = env("FAKE_CURL_RECORD");
    if (!record.empty()) {
        std::ofstream out(record, std::ios::binary | std::ios::app);
        for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
        out << "\n";
    }
    if (env("FAKE_CURL_ENDLESS") == "1") {
        std::vector<char> block(65536, 'x');
        while (std::fwrite(block.data(), 1, block.size(), stdout) == block.size()) {
        }
        return 23;
    }
    if (argc < 2) return 2;
    std::string url = argv[argc - 1];
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return 3;
    auto slash = url.find('/', scheme + 3);
    if (slash == std::string::npos) return 3;
    std::ifstream in(env("FAKE_CURL_ROOT") + "/" + url.substr(slash + 1), std::ios::binary);
    if (!in) return 22;
    std::vector<char> buf(32768);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::fwrite(buf.data(), 1, static_cast<std::size_t>(in.gcount()), stdout);
    }
    std::fflush(stdout);
    return std::atoi(env("FAKE_CURL_EXIT").c_str());
}
