// tx-lock-holder MODE DIR NAME...: a stand-in for another process of the host in the lock tests.
// It takes the named lock files of the folder DIR, prints "held" and keeps them until its standard
// input closes.
//   shared, exclusive  the waiting lock of that mode on each file (created when missing)
//   holder             the exclusive lock without waiting of a single-instance holder
//   activity           the activity lock of each kind named by its file (link.lock ...); the
//                      state folder comes from LOCALAPPDATA and must be DIR
//   probe              probes NAME (shared attempt) in a loop until standard input closes; exit
//                      code 3 when any probe failed
//   check              probes each NAME once (shared attempt) and prints "held" when every one
//                      is held (exit code 0), "free" otherwise (exit code 4)
//   cycle:N            takes and drops the single-instance lock of NAME N times; exit code 2 at
//                      the first refusal
// A lock that cannot be taken ends the program with exit code 2 (would block) or 1.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/src/locks.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/lock.h"

using namespace tarnvex;

namespace {

int refuse(const Error& e) {
    std::fprintf(stderr, "tx-lock-holder: %s\n", flatten(e).c_str());
    return is_would_block(e) ? 2 : 1;
}

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void wait_for_stdin_end() {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
}

int run(const std::string& mode, const std::string& dir, const std::vector<std::string>& names) {
    std::vector<FileHandle> files;
    std::vector<ActivityLock> activities;
    if (mode == "shared" || mode == "exclusive") {
        for (auto& name : names) {
            auto f = open_lock_file(join_path(dir, name), true);
            if (!f) return refuse(f.error());
            if (auto l = lock_file(*f, mode == "shared" ? LockMode::Shared : LockMode::Exclusive, true); !l)
                return refuse(l.error());
            files.push_back(std::move(*f));
        }
    } else if (mode == "holder") {
        for (auto& name : names) {
            auto f = try_lock_exclusive_holder(dir, name);
            if (!f) return refuse(f.error());
            files.push_back(std::move(*f));
        }
    } else if (mode == "activity") {
        auto state = open_state_dir();
        if (!state) return refuse(state.error());
        if (*state != dir) return refuse(make_error("LOCALAPPDATA does not lead to " + dir));
        for (auto& name : names) {
            ActivityKind kind;
            if (name == "link.lock")
                kind = ActivityKind::Link;
            else if (name == "screen.lock")
                kind = ActivityKind::Screen;
            else if (name == "input.lock")
                kind = ActivityKind::Input;
            else if (name == "receive.lock")
                kind = ActivityKind::Receive;
            else
                return refuse(make_error("no activity kind " + name));
            auto l = acquire_activity_lock(kind);
            if (!l) return refuse(l.error());
            activities.push_back(std::move(*l));
        }
    } else if (mode == "probe") {
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            wait_for_stdin_end();
            stop = true;
        });
        say("held\n");
        long probes = 0, errors = 0;
        while (!stop) {
            for (auto& name : names)
                if (auto r = probe_lock(dir, name, true); !r) {
                    if (errors++ == 0) std::fprintf(stderr, "tx-lock-holder: %s\n", flatten(r.error()).c_str());
                }
            ++probes;
        }
        reader.join();
        std::printf("probes %ld errors %ld\n", probes, errors);
        return errors ? 3 : 0;
    } else if (mode == "check") {
        bool all = true;
        for (auto& name : names) {
            auto r = probe_lock(dir, name, true);
            if (!r) return refuse(r.error());
            all = all && *r;
        }
        say(all ? "held\n" : "free\n");
        return all ? 0 : 4;
    } else if (mode.starts_with("cycle:")) {
        int count = std::stoi(mode.substr(6));
        for (int i = 0; i < count; ++i)
            for (auto& name : names) {
                auto f = try_lock_exclusive_holder(dir, name);
                if (!f) return refuse(f.error());
            }
        say("held\n");
        return 0;
    } else {
        std::fprintf(stderr, "tx-lock-holder: unknown mode %s\n", mode.c_str());
        return 1;
    }
    say("held\n");
    wait_for_stdin_end();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tx-lock-holder MODE DIR NAME...\n");
        return 1;
    }
    try {
        return run(argv[1], argv[2], std::vector<std::string>(argv + 3, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tx-lock-holder: %s\n", e.what());
        return 1;
    }
}
