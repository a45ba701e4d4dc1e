// Waking up when names appear in, vanish from or are renamed in a few
// directories (Linux inotify), so that a wait for a file ends as soon as
// the file is there instead of at its next scheduled look.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kelvara {

// Not thread-safe: one owner waits on it.  A directory that cannot be
// watched (missing, no inotify left) is simply not watched; wait_for then
// sleeps its whole bound for it, so a watch never shortens nor lengthens a
// wait beyond its bound.
class DirectoryWatch {
public:
    explicit DirectoryWatch(std::vector<std::string> const& directories);
    ~DirectoryWatch();
    DirectoryWatch(DirectoryWatch const&) = delete;
    DirectoryWatch& operator=(DirectoryWatch const&) = delete;

    // Returns true as soon as a name was created, moved in or out, removed
    // or closed after writing in a watched directory since the last call,
    // false when `bound` passed without one.  Interrupted by a signal, it
    // returns true early (the caller looks again).
    bool wait_for(std::chrono::milliseconds bound);

private:
    int fd_ = -1;
};

}  // namespace kelvara
