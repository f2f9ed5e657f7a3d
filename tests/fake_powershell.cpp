// Stands in for powershell.exe in tests: writes the shortcut named by TX_LNK when asked, records
// what it was given, and exits with the code asked for.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    if (env("FAKE_PS_WRITE") == "1") {
        std::ofstream(env("TX_LNK"), std::ios::binary) << "shortcut";
    }
    std::string record = env("FAKE_PS_RECORD");
    if (!record.empty()) {
        std::ofstream out(record, std::ios::binary);
        out << env("TX_EXE") << "\n" << env("TX_MODE") << "\n" << argc - 1 << "\n";
        for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    }
    return std::atoi(env("FAKE_PS_EXIT").c_str());
}
