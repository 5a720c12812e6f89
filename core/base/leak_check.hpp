// The leak check of a sanitizer build, for programs that end with _exit (which skips the check
// the leak sanitizer otherwise runs at exit). Does nothing in a normal build.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kivo {

// Reports what is no longer reachable; with leaks found (and leak detection on) the process ends
// with the sanitizer's exit code instead of returning.
inline void check_leaks_before_exit() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
}

}  // namespace kivo
