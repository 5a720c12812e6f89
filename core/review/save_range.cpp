/*
 * Cuts a marked range out of a review snapshot and adds it to the library as one or more clips. It
 * checks the id, the video, ffprobe and the range in turn, then uses the layout file and the
 * chosen displays to plan the outputs. Each output is cut by one trim_clip call, and the saved
 * events go out only after the last cut has succeeded.
 */
#include "core/review/save_range.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/fsutil.hpp"
#include "core/buffer/save_plan.hpp"
#include "core/library/media.hpp"
#include "core/review/layout.hpp"
#include "core/review/snapshot.hpp"

namespace kivo {

namespace fs = std::filesystem;

Result<LibraryItem> save_range(Engine& engine, std::string_view id, bool precise,
                               const std::optional<std::vector<std::string>>& displays, double start, double end,
                               const std::optional<std::vector<std::uint32_t>>& audio,
                               const std::optional<std::vector<std::uint32_t>>& mix_from, const DenoiseList& denoise,
                               const GainList& gain) {
    const fs::path folder = engine.review_dir();
    // Must come before the id is used in a path: until then it is just text from the caller.
    KIVO_TRY(check_snapshot_id(id));
    const fs::path video = folder / (std::string(id) + ".mp4");
    std::error_code ec;
    if (!fs::is_regular_file(video, ec)) return AppError::invalid(std::string(kSnapshotGone));

    Library& library = engine.library();
    const LibraryTools tools = library.tools();
    if (!tools.ffprobe) return AppError::ffmpeg_missing();
    KIVO_ASSIGN_OR_RETURN(const MediaProbe probe, probe_media(*tools.ffprobe, video));
    const double duration = probe.duration_seconds;

    // `!(start >= 0)` also refuses NaN.
    if (!(start >= 0.0) || !std::isfinite(start) || !std::isfinite(end) || !(end >= start + kMinRangeSeconds))
        return AppError::invalid(std::string(kRangeTooShort));
    // Allows the end to lie slightly past the probed length, as rounding may put it there. For a
    // 10.00 s video an end of 10.04 passes and is cut back to 10.00 below, while 10.06 is refused.
    if (end > duration + 0.05)
        return AppError::invalid(
            fmt::format("The range ends at {:.1f} s but the snapshot is only {:.1f} s long.", end, duration));

    // A missing or unreadable layout is no error: the default one, with no displays and no tiles,
    // goes on to the planning.
    Layout layout;
    if (auto bytes = read_file(layout_path(folder, id)); bytes.ok())
        if (auto read = read_layout(*bytes)) layout = std::move(*read);

    KIVO_ASSIGN_OR_RETURN(const std::vector<std::size_t> chosen,
                          pick_save_displays(layout.displays, displays.value_or(std::vector<std::string>{})));
    const std::vector<SaveOutput> outputs = output_plan(layout.displays, layout.separate, layout.tiles, chosen);

    // Taken once before the loop so that all clips of one save share the same base title.
    const std::string base_title = default_title(ItemKind::Clip);
    end = std::min(end, duration);

    std::vector<LibraryItem> items;
    for (const SaveOutput& output : outputs) {
        std::optional<std::string> title;
        // Names {"Left", "Right"} give the base title followed by " — Left + Right". Without names
        // the title stays unset, and trim_clip is given none.
        if (!output.names.empty()) title = fmt::format("{} — {}", base_title, fmt::join(output.names, " + "));
        KIVO_ASSIGN_OR_RETURN(LibraryItem item, trim_clip(library, video, std::move(title), precise, duration, start,
                                                          end, output.video, audio, mix_from, denoise, gain));
        items.push_back(std::move(item));
    }
    if (items.empty()) return AppError::invalid("Nothing was saved.");
    // Kept out of the loop above: if a later cut fails, the function has returned before any event
    // was sent.
    for (const LibraryItem& item : items) engine.send_event(EngineEvent{EngineEvent::ClipSaved{item.clone()}});
    return items.front();
}

}  // namespace kivo
