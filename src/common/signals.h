// Process interruption: contexts cancelled by SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <functional>

#include "common/context.h"

namespace vyr {

// A child of parent that is cancelled when the process receives SIGINT or SIGTERM (or when
// interruptProcess() is called by a thread that waits for those signals itself).
ContextPtr makeInterruptedContext(const ContextPtr& parent);

// Cancels every context made by makeInterruptedContext, as a signal would.
void interruptProcess();

// Observers of each SIGINT or SIGTERM the process receives, the first one included. They are
// called with the signal number on the thread that took the signal, before the contexts are
// cancelled, and must neither block nor add or remove observers. Once removeSignalObserver has
// returned, the observer is not running and never runs again.
uint64_t addSignalObserver(std::function<void(int)> observer);
void removeSignalObserver(uint64_t id);
// Hands a signal to the observers; for the thread that waits for the signals itself.
void notifySignal(int sig);

}  // namespace vyr
