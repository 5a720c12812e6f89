// Handing work to a GLib main loop's thread from any thread.
#pragma once

#include <functional>

namespace kivo {

// Runs `work` once on the thread that runs the default main context, at default priority. The
// hand-over is published through an atomic, so everything the posting thread wrote before posting
// is visible to the work (and to race checkers, which cannot see GLib's own locking).
void post_to_main_loop(std::function<void()> work);

}  // namespace kivo
