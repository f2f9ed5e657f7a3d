// Stands in for `tarnvex-host --input` in the input helper tests. The first argument picks how
// it starts: "ready" (the Ready line, then answers), "late" (Ready after a second), "ok-first",
// "garbage", "nothing" (ends at once), "linger" (Ready, then never reads). After Ready, each
// command line is answered by what its Paste text asks for: "deny", "text", "bad", "long" (a
// line of 100 bytes), "slow" (Ok after a second), "quit" (ends without an answer); anything else
// is answered Ok.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "ready";
    auto say = [](const std::string& line) {
        std::cout << line << '\n' << std::flush;
    };
    if (argc > 2) {
        // A marker that the program was started.
        if (FILE* f = std::fopen(argv[2], "w")) std::fclose(f);
    }
    if (mode == "nothing") return 0;
    if (mode == "garbage") {
        say("ready");
        return 0;
    }
    if (mode == "ok-first") {
        say("\"Ok\"");
        return 0;
    }
    if (mode == "late") std::this_thread::sleep_for(std::chrono::seconds(1));
    say("\"Ready\"");
    if (mode == "linger") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find("\"quit\"") != std::string::npos) return 0;
        if (line.find("\"deny\"") != std::string::npos) {
            say("\"Denied\"");
        } else if (line.find("\"text\"") != std::string::npos) {
            say("{\"Text\":\"from the desktop\"}");
        } else if (line.find("\"bad\"") != std::string::npos) {
            say("\"ready\"");
        } else if (line.find("\"long\"") != std::string::npos) {
            say("\"" + std::string(98, 'x'));
        } else if (line.find("\"slow\"") != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            say("\"Ok\"");
        } else {
            say("\"Ok\"");
        }
    }
    return 0;
}
