/*
 * Shows the milliseconds since construction as a pattern of blocks in an X window and reads that
 * pattern back from video frames. The constructor opens the connection and the window, then leaves
 * painting to a thread that runs until the destructor stops it and logs each value with its
 * completion time. read_video decodes frames by the same geometry, and shown_until looks a value
 * up in the log. The painter and its callers share that log under log_lock_.
 */
#include "testing/painted_clock.hpp"

#include <algorithm>
#include <cstring>

#include <xcb/xcb.h>

#include "core/base/process.hpp"

namespace kivo::testing {

namespace {

// The value and its complement take 2 * 24 = 48 blocks, exactly the grid of 8 columns and 6 rows.
// 24 bits of milliseconds wrap after about 4.6 hours.
constexpr int kBits = 24;

// Bit i of the value is block i; its complement fills blocks 24 to 47.
bool block_white(std::uint32_t value, int block) {
    // Block 29, for example, maps to bit 29 % 24 = 5 and shows its inverse.
    const bool bit = (value >> (block % kBits)) & 1u;
    return block < kBits ? bit : !bit;
}

}  // namespace

PaintedClock::PaintedClock(const std::string& display) : origin_(std::chrono::steady_clock::now()) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    connection_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // xcb_connect took the screen number from the display string, so ":0.1" advances once, to the
    // second screen.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    depth_ = screen->root_depth;
    window_ = xcb_generate_id(c);
    // The values must follow the order of the mask bits, back pixel before override-redirect. The
    // latter keeps a window manager from moving or framing the window, which has to stay at 0,0
    // for the crop in read_video.
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, window_, 0, nullptr);
    xcb_map_window(c, window_);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ok_ = true;
    painter_ = std::thread([this] { run(); });
}

PaintedClock::~PaintedClock() {
    // The order matters: the painter uses the connection until it is joined, so disconnecting
    // comes last.
    stop_ = true;
    if (painter_.joinable()) painter_.join();
    if (connection_) xcb_disconnect(static_cast<xcb_connection_t*>(connection_));
}

void PaintedClock::run() {
    auto* c = static_cast<xcb_connection_t*>(connection_);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
    while (!stop_) {
        const auto before = std::chrono::steady_clock::now();
        const auto value = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(before - origin_).count() & ((1u << kBits) - 1));
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                pixels[static_cast<std::size_t>(y) * kWidth + x] =
                    block_white(value, (y / kBlock) * kColumns + x / kBlock) ? 0xffffffu : 0u;
        // One request: the server never shows half a paint.
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, kWidth, kHeight, 0, 0, 0, depth_,
                      static_cast<std::uint32_t>(pixels.size() * 4),
                      reinterpret_cast<const std::uint8_t*>(pixels.data()));
        // The server handles one client's requests in order, so this reply proves that the picture
        // before it was processed. The time taken next is therefore an upper bound for the paint.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        const double done = seconds(std::chrono::steady_clock::now());
        {
            std::lock_guard lock(log_lock_);
            log_.emplace_back(value, done);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<double> PaintedClock::shown_until(std::uint32_t value_ms) const {
    std::lock_guard lock(log_lock_);
    // With entries (100, 0.103) and (113, 0.117), value 100 gives 0.117, when the next paint had
    // replaced it. The last entry has no successor and gives its own time.
    for (std::size_t i = 0; i < log_.size(); ++i)
        if (log_[i].first == value_ms) return i + 1 < log_.size() ? log_[i + 1].second : log_[i].second;
    return std::nullopt;
}

std::vector<std::optional<std::uint32_t>> PaintedClock::read_video(const std::filesystem::path& video) {
    // Passthrough keeps one output frame per source frame, and gray gives one byte per pixel, so a
    // frame is kWidth * kHeight bytes.
    Command command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-i", video.string(), "-vf",
                               "crop=" + std::to_string(kWidth) + ":" + std::to_string(kHeight) + ":0:0", "-fps_mode",
                               "passthrough", "-pix_fmt", "gray", "-f", "rawvideo", "-"});
    command.out = Stdio::Pipe;
    auto ran = run_to_completion(command);
    std::vector<std::optional<std::uint32_t>> values;
    if (!ran.ok()) return values;
    const std::string& bytes = ran->out;
    const std::size_t frame = static_cast<std::size_t>(kWidth) * kHeight;
    for (std::size_t at = 0; at + frame <= bytes.size(); at += frame) {
        std::uint32_t value = 0;
        bool valid = true;
        for (int block = 0; block < kBits * 2 && valid; ++block) {
            const int bx = (block % kColumns) * kBlock, by = (block / kColumns) * kBlock;
            int sum = 0;
            // Skipping 4 pixels on each side leaves the inner 8x8 of a block, away from edges that
            // compression blurs.
            for (int y = by + 4; y < by + kBlock - 4; ++y)
                for (int x = bx + 4; x < bx + kBlock - 4; ++x)
                    sum += static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(y) * kWidth + x]);
            const int mean = sum / ((kBlock - 8) * (kBlock - 8));
            // A mean between 61 and 194 is neither clearly black nor clearly white, so the whole
            // frame is refused.
            if (mean > 60 && mean < 195) valid = false;
            const bool white = mean >= 128;
            // The first 24 blocks complete the value before the complement is compared. Equal
            // colours there mean damage: with bit 5 set, block 29 must be black.
            if (block < kBits) {
                if (white) value |= 1u << block;
            } else if (white == (((value >> (block - kBits)) & 1u) != 0)) {
                valid = false;
            }
        }
        values.push_back(valid ? std::optional<std::uint32_t>(value) : std::nullopt);
    }
    return values;
}

}  // namespace kivo::testing
