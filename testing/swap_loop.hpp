// A file swapped, over and over on a thread of its own, between itself and a symbolic link to
// another file: the race of a check by name followed by an open.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

namespace kivo::testing {

class SwapLoop {
public:
    // `file` must exist; `target` is what the link points at. Each swap is one atomic rename.
    SwapLoop(std::filesystem::path file, std::filesystem::path target);
    // Stops swapping and leaves the file in place.
    ~SwapLoop();
    SwapLoop(const SwapLoop&) = delete;
    SwapLoop& operator=(const SwapLoop&) = delete;

private:
    std::filesystem::path file_, target_, kept_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kivo::testing
