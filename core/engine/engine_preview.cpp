// A still picture of a display for the Capture page, as a JPEG data URL.
#include <memory>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "core/base/base64.hpp"
#include "core/base/error.hpp"
#include "core/engine/engine.hpp"

namespace kivo {

namespace {

constexpr int kPreviewQuality = 70;
constexpr std::uint32_t kMaxJpegSide = 65535;
constexpr std::string_view kDataUrlPrefix = "data:image/jpeg;base64,";

AppError encode_failure(std::string_view why) {
    return AppError::invalid(fmt::format("Could not encode the preview: {}", why));
}

struct TjHandle {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// Encodes 8-bit RGB pixels (rows top to bottom, no padding) as a baseline JPEG, 4:4:4, quality
// 70. Invalid "Could not encode the preview: {}" for sizes outside 1..65535 or pixels that are not
// width x height x 3 bytes.
Result<std::string> encode_preview_jpeg(const PreviewFrame& frame) {
    if (frame.width == 0 || frame.height == 0 || frame.width > kMaxJpegSide || frame.height > kMaxJpegSide)
        return encode_failure(fmt::format("a frame of {}x{} pixels cannot be a JPEG", frame.width, frame.height));
    // A frame that does not hold exactly its pixels would make the encoder read past it.
    const std::uint64_t expected = std::uint64_t{frame.width} * frame.height * 3;
    if (frame.pixels.size() != expected)
        return encode_failure(fmt::format("the frame holds {} bytes, not the {} of {}x{} RGB pixels",
                                          frame.pixels.size(), expected, frame.width, frame.height));

    std::unique_ptr<void, TjHandle> handle(tjInitCompress());
    if (!handle) return encode_failure(tjGetErrorStr2(nullptr));
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed =
        tjCompress2(handle.get(), frame.pixels.data(), static_cast<int>(frame.width), 0, static_cast<int>(frame.height),
                    TJPF_RGB, &out, &size, TJSAMP_444, kPreviewQuality, TJFLAG_ACCURATEDCT);
    if (failed) {
        std::string why = tjGetErrorStr2(handle.get());
        if (out) tjFree(out);
        return encode_failure(why);
    }
    std::string jpeg(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    return jpeg;
}

// "data:image/jpeg;base64," and the standard padded base64 of the bytes.
std::string jpeg_data_url(std::string_view jpeg) { return std::string(kDataUrlPrefix) + base64_encode(jpeg); }

}  // namespace

Result<PreviewImage> Engine::capture_preview(std::optional<std::string> display_id, std::uint32_t max_width) {
    std::shared_ptr<CaptureBackend> backend = injected_backend_;
    if (!backend) {
        probe_ffmpeg();
        backend = std::make_shared<X11Backend>();
    }
    if (!display_id) {
        const std::vector<std::optional<std::string>> chosen = selected_display_ids(settings());
        if (!chosen.empty()) display_id = chosen.front();
    }
    KIVO_ASSIGN_OR_RETURN(std::vector<DisplayInfo> displays, backend->displays());
    if (displays.empty()) return AppError::invalid(std::string(kNoDisplayFound));
    KIVO_ASSIGN_OR_RETURN(
        DisplayInfo display,
        select_displays(displays, display_id ? std::optional<std::string_view>(*display_id) : std::nullopt));
    KIVO_ASSIGN_OR_RETURN(PreviewFrame frame, backend->preview_frame(display, max_width));
    KIVO_ASSIGN_OR_RETURN(std::string jpeg, encode_preview_jpeg(frame));
    return PreviewImage{jpeg_data_url(jpeg), frame.width, frame.height};
}

}  // namespace kivo
