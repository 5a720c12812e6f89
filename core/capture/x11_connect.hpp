// Opening connections to the X server from several threads.
#pragma once

#include <mutex>

namespace kivo {

// Held while opening a connection to an X server from any thread: libXau, which every connection
// reads the authority file through, keeps the file's name in a static buffer that it frees and
// allocates again, so two connections opened at once can corrupt the heap.
std::mutex& x11_connect_mutex();

}  // namespace kivo
