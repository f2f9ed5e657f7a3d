// Stands in for tarnvex-host beside a copy of Quenmark: records the arguments it was started with
// (on Windows, with FAKE_HOST_CONSOLE=1, also whether it was given a console window) in the file named by FAKE_HOST_RECORD,
// written whole and then renamed into place, and exits.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
    const char* record = std::getenv("FAKE_HOST_RECORD");
    if (!record || !*record) return 3;
    std::string partial = std::string(record) + ".part";
    {
        std::ofstream out(partial, std::ios::binary);
        out << argc - 1 << "\n";
        for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
#ifdef _WIN32
        const char* console = std::getenv("FAKE_HOST_CONSOLE");
        if (console && std::string(console) == "1")
            out << (GetConsoleWindow() ? "console window" : "no console window") << "\n";
#endif
    }
    std::error_code ec;
    std::filesystem::rename(partial, record, ec);
    return ec ? 4 : 0;
}
