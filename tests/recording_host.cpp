// Stands in for tarnvex-host beside a copy of Quenmark: records the arguments it was started with
// in the file named by FAKE_HOST_RECORD (written whole, then renamed into place) and exits.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* record = std::getenv("FAKE_HOST_RECORD");
    if (!record || !*record) return 3;
    std::string partial = std::string(record) + ".part";
    {
        std::ofstream out(partial, std::ios::binary);
        out << argc - 1 << "\n";
        for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(partial, record, ec);
    return ec ? 4 : 0;
}
