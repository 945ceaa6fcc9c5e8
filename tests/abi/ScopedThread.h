// A thread that is joined however its owner's scope is left.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

namespace hv {

// A std::thread still joinable when destroyed calls std::terminate: a failed ASSERT (which
// returns from the test at once) or an exception between starting a thread and joining it
// would end the whole test program. This owner joins in its destructor instead. A thread
// that polls a stop flag gets it set first, so that it ends promptly.
class ScopedThread {
public:
    ScopedThread() = default;
    template <class F>
    explicit ScopedThread(F&& body, std::atomic<bool>* stop = nullptr)
        : stop_(stop), thread_(std::forward<F>(body)) {}
    ScopedThread(ScopedThread&& other) noexcept
        : stop_(other.stop_), thread_(std::move(other.thread_)) {}
    ScopedThread& operator=(ScopedThread&& other) noexcept {
        StopAndJoin();
        stop_ = other.stop_;
        thread_ = std::move(other.thread_);
        return *this;
    }
    ScopedThread(const ScopedThread&) = delete;
    ScopedThread& operator=(const ScopedThread&) = delete;
    ~ScopedThread() { StopAndJoin(); }

    // Waits for the thread to finish by itself.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool joinable() const { return thread_.joinable(); }

private:
    void StopAndJoin() {
        if (!thread_.joinable()) return;
        if (stop_) *stop_ = true;
        thread_.join();
    }

    std::atomic<bool>* stop_ = nullptr;
    std::thread thread_;
};

}  // namespace hv
