// Serves one FUSE session on a pool of threads until the volume goes or a stop is asked.
#pragma once

#include <functional>

struct fuse_session;

// Runs on the calling thread plus workers - 1 more, and more up to ceiling in all while every
// one is busy; returns once every thread is done:
// when the kernel ends the session (the volume was unmounted) or when stopFd, an eventfd,
// becomes readable. libfuse 3.14's own loop cannot be stopped from code while it waits
// in read(), so this one waits in epoll on both. ended is called once, as soon as the
// kernel has ended the session, so that requests still in progress can be made to end.
void runSessionLoop(fuse_session *session, int stopFd, unsigned workers, unsigned ceiling,
                    const std::function<void()> &ended);
