// Stands in for another release of tarnvex-host in the upgrade tests. With --version it prints
// FAKE_HOST_ANSWER (default "tarnvex-host 0.18.1") and exits with FAKE_HOST_EXIT (default 0).
// With FAKE_HOST_STAGED_ONLY=1 it gives that answer only while its file name begins with
// ".tarnvex-" (a staged copy) and answers "tarnvex-host 0.0.1" elsewhere, so that a copy passes
// its check before the replacement and fails it once installed.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    auto env = [](const char* name, const char* fallback) {
        const char* v = std::getenv(name);
        return std::string(v ? v : fallback);
    };
    if (argc != 2 || std::string(argv[1]) != "--version") return 64;
    std::string answer = env("FAKE_HOST_ANSWER", "tarnvex-host 0.18.1");
    if (env("FAKE_HOST_STAGED_ONLY", "") == "1") {
        std::string self = argv[0];
        auto slash = self.find_last_of("/\\");
        std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
        if (name.rfind(".tarnvex-", 0) != 0) answer = "tarnvex-host 0.0.1";
    }
    std::fputs(answer.c_str(), stdout);
    std::fputs("\n", stdout);
    return std::atoi(env("FAKE_HOST_EXIT", "0").c_str());
}
