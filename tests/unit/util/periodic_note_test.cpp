// A note made at a fixed period while a step runs, and none after it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/periodic_note.h"

namespace {

TEST(PeriodicNote, NotesWithTheElapsedTimeUntilDestroyed) {
    std::atomic<int> notes{0};
    std::atomic<long long> last_seconds{-1};
    {
        kelvara::PeriodicNote const note(std::chrono::seconds(1), [&](long long seconds) {
            last_seconds = seconds;
            ++notes;
        });
        // Wait (bounded) for the second note.
        for (int i = 0; i < 200 && notes < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int const made = notes;
    EXPECT_GE(made, 2);
    EXPECT_GE(last_seconds, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(notes, made) << "a note after the object was destroyed";
}

TEST(PeriodicNote, DestroyedBeforeThePeriodMakesNoNote) {
    std::atomic<int> notes{0};
    { kelvara::PeriodicNote const note(std::chrono::seconds(60), [&](long long) { ++notes; }); }
    EXPECT_EQ(notes, 0);
}

}  // namespace
