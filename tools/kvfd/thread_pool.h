// Fixed set of worker threads running queued tasks in submission order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvfd {

// Number of workers for -p N: N itself, or one per core for 0.
unsigned resolve_threads(int requested);

class ThreadPool {
public:
    explicit ThreadPool(unsigned threads);
    // Finishes the queued tasks, then joins the workers.
    ~ThreadPool();
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    // Queues `f`; its result or exception is delivered through the future.
    template <class F>
    auto submit(F f) -> std::future<decltype(f())> {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto future = task->get_future();
        push([task] { (*task)(); });
        return future;
    }
    unsigned size() const { return static_cast<unsigned>(workers_.size()); }

private:
    void push(std::function<void()> job);
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kvfd
