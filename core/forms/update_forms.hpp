// The JSON forms of an update as the page receives them: the offer a check answers and the steps
// of its download (the update progress event). Members in the order of their keys; text that is
// not UTF-8 is replaced, so none of them can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

// What a check found newer than this build, under the number the page names it back by.
struct UpdateOffer {
    std::uint32_t offer = 0;
    std::string version;
    std::string current_version;
    std::string notes;
    std::optional<std::string> date;
};
// {body, currentVersion, date, offer, version}; no date as null.
std::string update_offer_text(const UpdateOffer& offer);

// {data: {contentLength}, event: "Started", offer}: the download began (its length when known).
std::string update_started_text(std::uint32_t offer, std::optional<std::uint64_t> length);
// {data: {chunkLength}, event: "Progress", offer}: one more piece arrived.
std::string update_chunk_text(std::uint32_t offer, std::uint64_t bytes);
// {event: "Finished", offer}: downloaded and checked.
std::string update_finished_text(std::uint32_t offer);

}  // namespace kivo
