// The screen preview: the display it picks, the X11 backend's refusal, a frame encoded as a JPEG
// data URL that decodes to the frame's size, and frames that cannot be encoded.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include "core/base/error.hpp"
#include "core/engine/engine.hpp"
#include "engine_test_support.hpp"
#include "testing/region_backend.hpp"

using namespace kivo;

namespace {

// Regions of the screen, the second one primary; remembers which display a frame was asked for.
class PreviewRegions final : public CaptureBackend {
public:
    explicit PreviewRegions(std::vector<DisplayInfo> regions) : inner_(std::move(regions)) {}

    // While set, this frame is returned for whichever display is asked for, whatever `max_width`
    // says; while empty, the inner backend answers.
    std::optional<PreviewFrame> frame;
    // Display ids in call order. It is never cleared, so a test compares the whole sequence of its
    // calls.
    std::vector<std::string> asked;

    Result<std::vector<DisplayInfo>> displays() override { return inner_.displays(); }
    Result<DisplayInput> display_input(const DisplayInfo& d, std::uint32_t fps) override {
        return inner_.display_input(d, fps);
    }
    std::optional<DisplayInput> fallback_display_input(const DisplayInfo&, std::uint32_t) override { return {}; }
    std::optional<std::string> display_notice(const DisplayInfo&) override { return {}; }
    std::optional<CaptureTarget> find_window(const CaptureTarget&) override { return {}; }
    Result<DisplayInput> window_input(const CaptureTarget& t, std::uint32_t fps) override {
        return inner_.window_input(t, fps);
    }
    std::optional<DisplayInput> fallback_target_input(const CaptureTarget&, std::uint32_t) override { return {}; }
    std::string input_name() const override { return inner_.input_name(); }
    // The id is noted before the answer is chosen, so a request that ends in an error is recorded
    // too.
    Result<PreviewFrame> preview_frame(const DisplayInfo& display, std::uint32_t max_width) override {
        asked.push_back(display.id);
        if (frame) return *frame;
        return inner_.preview_frame(display, max_width);
    }

private:
    RegionBackend inner_;
};

// Three 320x240 regions where the primary is not the first in the list, so picking the primary and
// picking the first entry give different ids.
std::vector<DisplayInfo> second_primary() {
    auto regions = RegionBackend::side_by_side(320, 240, 3);
    regions[0].primary = false;
    regions[1].primary = true;
    return regions;
}

// Decodes padded base64. `EVP_DecodeBlock` counts the bytes that padding stands for, so they are
// cut off afterwards: "/9g=" yields three bytes, and dropping one for the "=" leaves FF D8. Input
// it rejects gives an empty string.
std::string base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t size = static_cast<std::size_t>(n);
    if (text.size() >= 1 && text.back() == '=') --size;
    // Text ending in "==" meets both conditions and loses two bytes.
    if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

class EnginePreview : public kivo::testing::EngineOnXvfb {
protected:
    EnginePreview() : EngineOnXvfb("kivo-engine-preview") {}
    // A failed assertion returns from here, so the base set-up does not run without a screen, and
    // GoogleTest then skips the test body.
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb is needed: " << xvfb_.error();
        EngineOnXvfb::SetUp();
    }
};

}  // namespace

TEST_F(EnginePreview, TheX11BackendHasNoFrames) {
    auto engine = make(kivo::testing::capture_settings(30, BufferStorage::Memory));
    // No id and an unknown id must end in the same refusal, not in an error about the id.
    for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("nope")}) {
        auto preview = engine->capture_preview(id, 640);
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error().kind(), AppError::Kind::Unsupported);
        EXPECT_EQ(preview.error().message(), "A display preview is not available on this OS.");
    }
}

TEST_F(EnginePreview, PicksTheDisplayAndEncodesTheFrame) {
    // The test keeps its own pointer to swap the frame and read the requests while the engine uses
    // the backend.
    auto backend = std::make_shared<PreviewRegions>(second_primary());
    auto engine = make(kivo::testing::capture_settings(30, BufferStorage::Memory), backend);

    // One red and one blue pixel, three bytes each: 2 x 1 x 3 = 6 bytes.
    backend->frame = PreviewFrame{{255, 0, 0, 0, 0, 255}, 2, 1};
    auto preview = engine->capture_preview(std::nullopt, 640);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->width, 2u);
    EXPECT_EQ(preview->height, 1u);
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(preview->data_url.rfind(prefix, 0), 0u);
    const std::string jpeg = base64_decode(preview->data_url.substr(prefix.size()));
    // Undecodable base64 arrives here as an empty string and stops the test before the header is
    // read.
    ASSERT_GE(jpeg.size(), 4u);
    // FF D8 is the marker that opens every JPEG stream.
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = -1, colours = -1;
    ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &width,
                                  &height, &subsampling, &colours),
              0);
    tjDestroy(decoder);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 1);
    // 4:4:4 keeps colour at full resolution; halving it horizontally would blend the neighbouring
    // red and blue.
    EXPECT_EQ(subsampling, TJSAMP_444);

    // The id asked for; an unknown one falls back to the primary; without one the first chosen
    // display of the settings, else the primary.
    ASSERT_TRUE(engine->capture_preview("3", 640));
    ASSERT_TRUE(engine->capture_preview("99", 640));
    Settings chosen = engine->settings();
    // Display 3 is not the primary, so the next call without an id shows whether the settings are
    // honoured.
    chosen.displayIds = {"3"};
    auto applied = engine->apply_settings(chosen);
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_TRUE(engine->capture_preview(std::nullopt, 640));
    // In order: no id gives primary 2, "3" gives 3, unknown "99" gives 2, and no id with display 3
    // chosen gives 3.
    EXPECT_EQ(backend->asked, (std::vector<std::string>{"2", "3", "2", "3"}));

    // Frames the encoder cannot take.
    struct Bad {
        PreviewFrame frame;
    } bad[] = {
        {PreviewFrame{{1, 2, 3, 4, 5}, 2, 1}},               // short of its pixels
        {PreviewFrame{std::vector<std::uint8_t>(9), 2, 1}},  // more than its pixels
        {PreviewFrame{{}, 0, 0}},
        {PreviewFrame{std::vector<std::uint8_t>(65536 * 3), 65536, 1}},
    };
    // The first two frames hold 5 and 9 bytes where 6 are needed. The other two have matching
    // lengths, so their dimensions must be refused: zero, and 65536, one more than JPEG's 16-bit
    // size fields can hold.
    for (const Bad& b : bad) {
        backend->frame = b.frame;
        // Display 2 exists, so the refusal comes from the frame and not from the choice of
        // display.
        auto refused = engine->capture_preview("2", 640);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), AppError::Kind::Invalid);
        EXPECT_EQ(refused.error().message().rfind("Could not encode the preview: ", 0), 0u) << refused.error();
    }
}

TEST_F(EnginePreview, NoDisplayAtAll) {
    auto engine = make(kivo::testing::capture_settings(30, BufferStorage::Memory),
                       std::make_shared<PreviewRegions>(std::vector<DisplayInfo>{}));
    // With an empty list there is no primary to fall back on, so the call must fail with an error
    // of its own.
    auto preview = engine->capture_preview(std::nullopt, 640);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().kind(), AppError::Kind::Invalid);
    EXPECT_EQ(preview.error().message(), "No display was found to capture.");
}
