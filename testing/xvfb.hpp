// A private X server for one test: Xvfb picks a free display number itself (-displayfd), so tests
// running in parallel never collide.
#pragma once

#include <memory>
#include <string>

#include "core/base/process.hpp"

namespace kivo::testing {

class Xvfb {
public:
    // Starts "Xvfb -displayfd N -screen 0 WxHx24" with RandR; check `ok()` (a missing Xvfb is not fatal here,
    // so a test can skip with a message).
    explicit Xvfb(int width = 1280, int height = 720);
    ~Xvfb();

    bool ok() const { return !display_.empty(); }
    const std::string& error() const { return error_; }
    // ":N"
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> child_;
    std::string display_;
    std::string error_;
};

}  // namespace kivo::testing
