// What tray.cpp keeps to itself and its tests.
#pragma once

#include <string>

#include "core/engine/engine_status.hpp"

namespace kivo {

// "Kivo — saving the recording… 75 s" (its length at the stop), "Kivo — recording 75 s",
// "Kivo — starting…" (a recording's capture before its first frame),
// "Kivo — buffering (42 s)" or "Kivo — idle".
std::string tray_tooltip(const EngineStatus& status);

}  // namespace kivo
