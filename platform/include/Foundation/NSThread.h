// The main thread, the one that runs the default GLib main context, and work detached from
// it.
#pragma once

#include <functional>

// Queues work to the main loop, which is woken, even when called on the main thread: it
// runs after the caller has returned to the loop. The work must not capture what may be
// gone by the time it runs.
void queueOnMainThread(std::function<void()> work);

// Runs work on a thread of its own, with the termination signals blocked there (they belong
// to the main loop); false, and nothing runs, when no thread can be made. Nothing ever waits
// for the thread: it may be stuck in a system call for good (open(2) on a hung filesystem),
// so the process may end while it runs (see NSApplicationMain).
bool detachNewThread(std::function<void()> work);
// How many detached threads have not finished their work yet.
int detachedThreadsRunning();
