#include <Foundation/NSThread.h>

#include <glib.h>

#include <memory>

void performOnMainThread(std::function<void()> work) {
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            return G_SOURCE_REMOVE;
        },
        owned.release(),
        [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()> *>(data)); });
}
