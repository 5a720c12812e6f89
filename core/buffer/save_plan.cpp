/*
 * Decides which files a save writes and what they are called, without touching any media.
 * Requested display ids become positions in capture order, positions become outputs that copy a
 * stream, crop the combined picture or copy everything, and the outputs' display names become
 * title labels. A position indexes both the displays and the tiles, so the two lists must share
 * one order.
 */
#include "core/buffer/save_plan.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kivo {

Result<std::vector<std::size_t>> pick_save_displays(const std::vector<CapturedDisplay>& displays,
                                                    const std::vector<std::string>& requested) {
    if (requested.empty()) return std::vector<std::size_t>{};
    for (const std::string& id : requested) {
        const bool captured =
            std::any_of(displays.begin(), displays.end(), [&](const CapturedDisplay& d) { return d.id == id; });
        if (!captured)
            return AppError::invalid(fmt::format(
                "Display {} is not being captured, so it cannot be saved. Choose among the displays being captured.",
                id));
    }
    std::vector<std::size_t> positions;
    // Walking the captured displays gives capture order and drops duplicates: with A, B and C
    // captured, a request for C, A, C gives 0 and 2.
    for (std::size_t i = 0; i < displays.size(); ++i)
        if (std::find(requested.begin(), requested.end(), displays[i].id) != requested.end()) positions.push_back(i);
    return positions;
}

std::vector<SaveOutput> output_plan(const std::vector<CapturedDisplay>& displays, bool separate,
                                    const std::vector<Tile>& tiles, const std::vector<std::size_t>& chosen) {
    const std::size_t n = displays.size();
    const std::size_t k = chosen.size();
    // Choosing all displays counts as choosing none, so the combined picture is copied rather than
    // re-encoded.
    const bool some = k > 0 && k < n;
    std::vector<std::size_t> positions;
    if (some) {
        positions = chosen;
    } else {
        for (std::size_t i = 0; i < n; ++i) positions.push_back(i);
    }

    std::vector<SaveOutput> outputs;
    if (separate && n > 1) {
        for (std::size_t p : positions)
            outputs.push_back({{displays[p].name}, VideoSource::copy_stream(static_cast<std::uint32_t>(p))});
        return outputs;
    }
    // Without one tile for each display the chosen parts cannot be located, and the whole picture
    // is copied.
    if (some && tiles.size() == n) {
        SaveOutput output;
        std::vector<Tile> cut;
        for (std::size_t p : positions) {
            output.names.push_back(displays[p].name);
            cut.push_back(tiles[p]);
        }
        output.video = VideoSource::crop(std::move(cut));
        outputs.push_back(std::move(output));
        return outputs;
    }
    outputs.push_back({{}, VideoSource::copy_all()});
    return outputs;
}

std::vector<std::string> output_labels(const std::vector<SaveOutput>& outputs) {
    std::vector<std::string> labels;
    bool any = false;
    for (const SaveOutput& output : outputs) {
        labels.push_back(fmt::format("{}", fmt::join(output.names, " + ")));
        any = any || !labels.back().empty();
    }
    // A lone whole-picture output has no names, so its item keeps a plain title.
    if (!any) labels.clear();
    return labels;
}

std::optional<std::string> saved_item_title(const std::vector<std::string>& labels, std::size_t index,
                                            const std::optional<std::string>& title, std::string_view default_title) {
    // With no title, the default "Clip" and the label "Left" give "Clip — Left". Without a label
    // the default is not used and the result may be absent.
    if (index < labels.size())
        return fmt::format("{} \u2014 {}", title ? std::string_view(*title) : default_title, labels[index]);
    return title;
}

}  // namespace kivo
