// The side file of a review snapshot, "{id}.layout" beside "{id}.mp4": which displays its video
// shows, whether each display is a video stream of its own, and where each display lies in a
// combined picture. Only this program writes and reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/capture/capture_backend.hpp"

namespace kivo {

struct Layout {
    std::vector<CapturedDisplay> displays;  // in capture order
    bool separate = false;                  // one video stream per display, in the order of `displays`
    std::vector<Tile> tiles;                // each display's place in the combined picture; empty unless tiled

    bool operator==(const Layout&) const = default;
};

// "{id}.layout" in the snapshot folder. The id must have passed check_snapshot_id.
std::filesystem::path layout_path(const std::filesystem::path& folder, std::string_view id);

// Writes the file whole (atomically); Io or Invalid on failure.
Status write_layout(const std::filesystem::path& path, const Layout& layout);

// Reads the file's bytes: the object form (displays, separate and tiles all required, each once;
// other keys skipped) or the list form [displays, separate, tiles]. A display is {id, name} or
// [id, name]; a tile exactly four unsigned 32-bit integers. Any error answers none.
std::optional<Layout> read_layout(std::string_view bytes);

}  // namespace kivo
