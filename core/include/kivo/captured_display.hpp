// One display a capture session records, as savers and snapshots see it.
#pragma once

#include <string>

namespace kivo {

// Display i is video stream i when each display is its own stream, and tile i of the picture when
// the displays are combined.
struct CapturedDisplay {
    std::string id;
    std::string name;

    bool operator==(const CapturedDisplay&) const = default;
};

}  // namespace kivo
