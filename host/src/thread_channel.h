// A bounded channel between two threads: one sending end, one receiving end. Dropping either end
// closes the channel for the other, which is how a thread at the other end learns to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnvex {

namespace channel_detail {
template <class T>
struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t capacity = 1;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace channel_detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // Puts the value in without waiting; false when the channel is full or its receiver is gone.
    bool try_send(T value) {
        if (!s_) return false;
        std::lock_guard lock(s_->m);
        if (s_->receiver_gone || s_->items.size() >= s_->capacity) return false;
        s_->items.push_back(std::move(value));
        s_->cv.notify_all();
        return true;
    }
    // Waits for room; false when the receiver is gone.
    bool send(T value) {
        if (!s_) return false;
        std::unique_lock lock(s_->m);
        s_->cv.wait(lock, [&] { return s_->receiver_gone || s_->items.size() < s_->capacity; });
        if (s_->receiver_gone) return false;
        s_->items.push_back(std::move(value));
        s_->cv.notify_all();
        return true;
    }
    void close() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            s_->sender_gone = true;
            s_->cv.notify_all();
        }
        s_.reset();
    }

private:
    std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next value without waiting.
    std::optional<T> try_receive() {
        if (!s_) return std::nullopt;
        std::lock_guard lock(s_->m);
        return take();
    }
    // The next value, waiting at most `limit`; none on time-out or when the sender is gone and
    // nothing is left.
    std::optional<T> receive_for(std::chrono::steady_clock::duration limit) {
        if (!s_) return std::nullopt;
        std::unique_lock lock(s_->m);
        s_->cv.wait_for(lock, limit, [&] { return s_->sender_gone || !s_->items.empty(); });
        return take();
    }
    void close() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            s_->receiver_gone = true;
            s_->items.clear();
            s_->cv.notify_all();
        }
        s_.reset();
    }

private:
    std::optional<T> take() {
        if (s_->items.empty()) return std::nullopt;
        std::optional<T> v(std::move(s_->items.front()));
        s_->items.pop_front();
        s_->cv.notify_all();
        return v;
    }
    std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto s = std::make_shared<channel_detail::State<T>>();
    s->capacity = capacity ? capacity : 1;
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tarnvex
