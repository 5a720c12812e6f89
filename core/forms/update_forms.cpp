/*
 * Builds each update message as a JSON object and prints it on one line through dump; the three
 * download steps share an envelope made by step, while the offer is a flat object of its own.
 */
#include "core/forms/update_forms.hpp"

#include <nlohmann/json.hpp>

namespace kivo {

namespace {

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json step(std::uint32_t offer, const char* event, nlohmann::json data) {
    nlohmann::json out = {{"event", event}, {"offer", offer}};
    // Null data leaves the member out, as for Finished; an unknown length is not null data but
    // {"contentLength": null}, so Started still carries it.
    if (!data.is_null()) out["data"] = std::move(data);
    return out;
}

}  // namespace

std::string update_offer_text(const UpdateOffer& offer) {
    return dump({{"offer", offer.offer},
                 {"version", offer.version},
                 {"currentVersion", offer.current_version},
                 {"body", offer.notes},
                 {"date", offer.date ? nlohmann::json(*offer.date) : nlohmann::json(nullptr)}});
}

std::string update_started_text(std::uint32_t offer, std::optional<std::uint64_t> length) {
    return dump(
        step(offer, "Started", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json(nullptr)}}));
}

std::string update_chunk_text(std::uint32_t offer, std::uint64_t bytes) {
    return dump(step(offer, "Progress", {{"chunkLength", bytes}}));
}

std::string update_finished_text(std::uint32_t offer) { return dump(step(offer, "Finished", nullptr)); }

}  // namespace kivo
