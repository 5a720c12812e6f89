/*
 * Keeps replacing one path with a symbolic link and then with the original file, from a background
 * thread, while a second hard link preserves the original's content.
 */
#include "testing/swap_loop.hpp"

#include <unistd.h>

#include <cstdio>

namespace kivo::testing {

SwapLoop::SwapLoop(std::filesystem::path file, std::filesystem::path target)
    : file_(std::move(file)), target_(std::move(target)), kept_(file_.string() + ".kept") {
    std::filesystem::create_hard_link(file_, kept_);
    thread_ = std::thread([this] {
        const std::string link = file_.string() + ".link", copy = file_.string() + ".copy";
        while (!stop_) {
            ::unlink(link.c_str());
            if (::symlink(target_.c_str(), link.c_str()) == 0) std::rename(link.c_str(), file_.c_str());
            ::unlink(copy.c_str());
            if (::link(kept_.c_str(), copy.c_str()) == 0) std::rename(copy.c_str(), file_.c_str());
        }
    });
}

SwapLoop::~SwapLoop() {
    stop_ = true;
    // Joined before the final rename; a loop still running could put the link back afterwards.
    thread_.join();
    std::error_code error;
    std::filesystem::rename(kept_, file_, error);
}

}  // namespace kivo::testing
