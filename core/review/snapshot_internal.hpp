// What snapshot.cpp keeps to itself and its tests.
#pragma once

#include "core/review/snapshot.hpp"

namespace kivo {

// The ids of the snapshots in the folder: the stems of "{id}.mp4" files whose stem passes the id
// check, in no particular order. Unreadable entries are skipped; an unreadable folder gives none.
std::vector<std::string> list_snapshots(const std::filesystem::path& folder);

// Deletes every snapshot but the newest two (ids are ULIDs, so text order is creation order).
// Never fails. `spare`, when given, is kept as well (the snapshot the engine is keeping).
void prune_snapshots(const std::filesystem::path& folder, std::optional<std::string_view> spare = std::nullopt);

// Now, in local time: "2026-12-17T01:14:31+01:00" (whole seconds, "+00:00" for UTC).
std::string snapshot_timestamp();

}  // namespace kivo
