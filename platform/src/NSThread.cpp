#include <Foundation/NSThread.h>

#include <glib.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

namespace {

std::atomic<int> detachedRunning = 0;

}  // namespace

void queueOnMainThread(std::function<void()> work) {
    // An idle source, never a direct call: g_main_context_invoke would run the work on this
    // thread whenever the main loop happens not to hold its context at that moment.
    GMainContext *main = g_main_context_default();
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            return G_SOURCE_REMOVE;
        },
        owned.release(),
        [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()> *>(data)); });
    g_source_attach(source, main);
    g_source_unref(source);
}

bool detachNewThread(std::function<void()> work) {
    // A new thread inherits the mask of the thread that makes it.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    ++detachedRunning;
    bool started = true;
    try {
        std::thread([work = std::move(work)] {
            work();
            --detachedRunning;
        }).detach();
    } catch (const std::system_error &) {
        --detachedRunning;
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

int detachedThreadsRunning() { return detachedRunning.load(); }
