// A note made at a fixed period while a long step runs, so that a wait on
// something outside the module (a server checkpoint, a WAL segment) shows in
// the log as it happens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvara {

class PeriodicNote {
public:
    // Calls `note(seconds since construction)` every `period` from a thread
    // of its own until the object is destroyed.  `note` must not throw and
    // must be safe to call from that thread.
    PeriodicNote(std::chrono::seconds period, std::function<void(long long)> note);
    // Stops the thread at once (a note in progress is finished first).
    ~PeriodicNote();
    PeriodicNote(PeriodicNote const&) = delete;
    PeriodicNote& operator=(PeriodicNote const&) = delete;

private:
    void loop();

    std::chrono::seconds const period_;
    std::function<void(long long)> const note_;
    std::chrono::steady_clock::time_point const started_;
    std::mutex mutex_;
    std::condition_variable stop_requested_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kelvara
