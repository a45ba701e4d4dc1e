/*
 * A thread started in the constructor calls note_ on a fixed schedule until the destructor sets
 * stopping_ and joins it.
 */
#include "util/periodic_note.h"

#include <utility>

namespace kelvara {

PeriodicNote::PeriodicNote(std::chrono::seconds period, std::function<void(long long)> note)
    : period_(period), note_(std::move(note)), started_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] { loop(); });
}

PeriodicNote::~PeriodicNote() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under the mutex, so loop cannot miss the notify between testing it and
        // waiting.
        stopping_ = true;
    }
    stop_requested_.notify_all();
    thread_.join();
}

void PeriodicNote::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = started_ + period_;
    while (!stop_requested_.wait_until(lock, next, [this] { return stopping_; })) {
        auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
        note_(elapsed.count());
        // Deadlines advance from start, not from the note's end, so a slow note does not shift
        // later ones.
        next += period_;
    }
}

}  // namespace kelvara
