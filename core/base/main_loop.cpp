/*
 * Each piece of work travels in a heap record owned by an idle source, which runs it at most once
 * and then frees it, also when the source is destroyed before it ran.
 */
#include "core/base/main_loop.hpp"

#include <atomic>
#include <utility>

#include <glib.h>

namespace kivo {
namespace {

struct Posted {
    std::function<void()> work;
    std::atomic<bool> published{false};
};

gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    if (posted->published.load(std::memory_order_acquire) && posted->work) posted->work();
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

void post_to_main_loop(std::function<void()> work) {
    auto* posted = new Posted{std::move(work)};
    posted->published.store(true, std::memory_order_release);
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, at which a busy loop could keep the work waiting.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, posted, drop_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace kivo
