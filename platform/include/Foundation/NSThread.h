// The main thread: the one that runs the default GLib main context.
#pragma once

#include <functional>

// Runs work on the main thread: at once when called there, otherwise queued to the main
// loop, which is woken. The work must not capture what may be gone by the time it runs.
void performOnMainThread(std::function<void()> work);
// Queues work to the main loop even when called on the main thread: it runs after the
// caller has returned to the loop.
void queueOnMainThread(std::function<void()> work);
