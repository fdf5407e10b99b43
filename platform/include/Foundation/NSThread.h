// The main thread: the one that runs the default GLib main context.
#pragma once

#include <functional>

// Queues work to the main loop, which is woken, even when called on the main thread: it
// runs after the caller has returned to the loop. The work must not capture what may be
// gone by the time it runs.
void queueOnMainThread(std::function<void()> work);
