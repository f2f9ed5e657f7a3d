// How the Nearby session starts its helper children: copies of this program with one option
// word, and a handle that kills the child when the session drops it.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/process.h"

namespace tarnvex {

// This program with the single argument `option`, no console window, standard input from the
// null device, standard output a pipe, standard error inherited. Callers that write to the child
// make its standard input a pipe.
Result<SpawnOptions> helper_command(const std::string& option);

// A child that is killed (and reaped) when this object goes.
class KilledOnDrop {
public:
    KilledOnDrop() = default;
    explicit KilledOnDrop(Process p) : process_(std::move(p)) {}
    KilledOnDrop(KilledOnDrop&&) noexcept = default;
    KilledOnDrop& operator=(KilledOnDrop&& o) noexcept {
        if (this != &o) {
            stop();
            process_ = std::move(o.process_);
        }
        return *this;
    }
    KilledOnDrop(const KilledOnDrop&) = delete;
    KilledOnDrop& operator=(const KilledOnDrop&) = delete;
    ~KilledOnDrop() { stop(); }
    Process& process() { return process_; }

private:
    void stop() {
        if (!process_.valid()) return;
        (void)process_.kill();
        (void)process_.wait();
        process_ = Process();
    }
    Process process_;
};

}  // namespace tarnvex
