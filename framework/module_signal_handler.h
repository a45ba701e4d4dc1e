// The run's reactions to the signals of the client daemon.
#pragma once

#include <memory>

class KvModuleUniversal;

// One object per run, created by KvModuleUniversal::init; the signal
// dispositions it installs last until it is destroyed.
class KvModuleSignalHandler {
public:
    static std::unique_ptr<KvModuleSignalHandler> init(KvModuleUniversal* module);

    explicit KvModuleSignalHandler(KvModuleUniversal* module);
    KvModuleSignalHandler(KvModuleSignalHandler const&) = delete;
    KvModuleSignalHandler& operator=(KvModuleSignalHandler const&) = delete;
    // Restores the default dispositions.
    ~KvModuleSignalHandler();

    static KvModuleUniversal* module_ptr_;
};
