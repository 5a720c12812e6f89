// Deciding which files a clip save writes: which captured displays were asked for, and whether
// each becomes a stream copy of its own video stream, a copy of everything, or a cropped and
// re-stacked picture of some displays of a combined capture. Also the titles of the saved items.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/capture/capture_backend.hpp"

namespace kivo {

// One planned output file.
struct SaveOutput {
    std::vector<std::string> names;  // the displays it shows, for its title; empty for the whole capture
    VideoSource video;

    bool operator==(const SaveOutput&) const = default;
};

// The positions (capture order, each once) of the requested displays; empty for an empty request,
// which means every display. Invalid for an id that is not being captured.
Result<std::vector<std::size_t>> pick_save_displays(const std::vector<CapturedDisplay>& displays,
                                                    const std::vector<std::string>& requested);

// The files to write: one per chosen display when each display is its own stream; one cropped file
// when some but not all displays of a combined picture are chosen (and every display has a tile);
// otherwise one file with everything. Never empty.
std::vector<SaveOutput> output_plan(const std::vector<CapturedDisplay>& displays, bool separate,
                                    const std::vector<Tile>& tiles, const std::vector<std::size_t>& chosen);

// Each output's display names joined with " + "; no labels at all when every one is empty.
std::vector<std::string> output_labels(const std::vector<SaveOutput>& outputs);

// The title of saved file `index`: "{base} — {label}" while there is a label for it, where base is
// the given title or `default_title`; otherwise the given title, or none (the library's default).
std::optional<std::string> saved_item_title(const std::vector<std::string>& labels, std::size_t index,
                                            const std::optional<std::string>& title, std::string_view default_title);

}  // namespace kivo
