// Quenmark: a program without a window. Its command line is taken as text and handed on.
#include <string>
#include <vector>

#include "launcher/src/launcher.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/wide.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    // An argument that is not valid UTF-16 keeps its replacement characters and so matches no word.
    for (int i = 1; argv && i < argc; ++i) args.push_back(tarnvex::narrow(argv[i]));
    if (argv) LocalFree(argv);
    return tarnvex::launcher_main(args);
}
#else
#include <signal.h>

int main(int argc, char** argv) {
    // A host that closes the worker's pipe must give a write error, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    return tarnvex::launcher_main(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
