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

// Whether a test that needs an X server must fail when none starts: under `make test` (which sets
// KIVO_REQUIRE_X=1) and in CI (CI=true). Elsewhere such a test is skipped with the reason.
bool x_server_required();

}  // namespace kivo::testing

// In a test or its SetUp: fails, or skips, when the private X server did not start.
#define KIVO_NEED_XVFB(xvfb)                                                           \
    do {                                                                               \
        if (!(xvfb).ok()) {                                                            \
            if (::kivo::testing::x_server_required())                                  \
                GTEST_FAIL() << "no X server (KIVO_REQUIRE_X/CI): " << (xvfb).error(); \
            else                                                                       \
                GTEST_SKIP() << "no X server: " << (xvfb).error();                     \
        }                                                                              \
    } while (0)
