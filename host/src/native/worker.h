// A worker thread whose answer must come within a time limit. A worker that gives no answer in
// time (it hangs, ends without one, or cannot be started) ends the whole process with exit
// code 1: a clipboard call stuck inside the operating system cannot be cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnvex {

inline constexpr std::chrono::milliseconds kWorkerAnswerLimit{1500};

[[noreturn]] void end_process_no_answer();

template <class T>
T answer_within(std::chrono::milliseconds limit, std::function<T()> body) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> value;
        bool finished = false;
    };
    auto slot = std::make_shared<Slot>();
    try {
        std::thread([slot, body = std::move(body)] {
            std::optional<T> v;
            try {
                v = body();
            } catch (...) {
            }
            std::lock_guard lock(slot->m);
            slot->value = std::move(v);
            slot->finished = true;
            slot->cv.notify_all();
        }).detach();
    } catch (...) {
        end_process_no_answer();
    }
    std::unique_lock lock(slot->m);
    slot->cv.wait_for(lock, limit, [&] { return slot->finished; });
    if (!slot->value) end_process_no_answer();
    return std::move(*slot->value);
}

}  // namespace tarnvex
