#include "framework/module_signal_handler.h"

#include <csignal>

KvModuleUniversal* KvModuleSignalHandler::module_ptr_ = nullptr;

std::unique_ptr<KvModuleSignalHandler> KvModuleSignalHandler::init(KvModuleUniversal* module) {
    return std::make_unique<KvModuleSignalHandler>(module);
}

KvModuleSignalHandler::KvModuleSignalHandler(KvModuleUniversal* module) {
    module_ptr_ = module;
    // A closed pipe to a child must end that child's command, not the run.
    std::signal(SIGPIPE, SIG_IGN);
}

KvModuleSignalHandler::~KvModuleSignalHandler() {
    std::signal(SIGPIPE, SIG_DFL);
    module_ptr_ = nullptr;
}
