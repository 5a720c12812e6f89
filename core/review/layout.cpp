/*
 * Turns a Layout into JSON text and back, for the side file beside a snapshot's video. Writing
 * goes through layout_to_json and then an atomic file write, so nothing reaches the disk unless
 * the whole text was built. Reading goes down from read_layout to the record, display and tile
 * readers, and an error at one of these levels rejects the whole layout. load_layout sits on top
 * and turns a missing or rejected file into the default layout.
 */
#include "core/review/layout.hpp"

#include <array>
#include <cstdint>

#include "core/base/error.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/review/layout_internal.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

JsonStatus read_display(JsonReader& reader, CapturedDisplay& out) {
    const JsonField fields[] = {
        json_field(
            "id", [&](auto& s) { return assign(read_json_string(s), out.id); }, true),
        json_field(
            "name", [&](auto& s) { return assign(read_json_string(s), out.name); }, true),
    };
    return read_json_record(reader, {"struct CapturedDisplay", "struct CapturedDisplay with 2 elements"}, fields);
}

// Collects the whole list first and checks its length afterwards, so a list of five numbers is
// refused with its real length, 5. An element that does not read as a u32 ends the reading with
// that element's error.
JsonStatus read_tile(JsonReader& reader, Tile& out) {
    std::vector<std::uint32_t> numbers;
    KIVO_JSON_TRY(read_json_list(
        reader,
        [&](JsonReader& r) -> JsonStatus {
            auto number = read_json_u32(r);
            if (!number.ok()) return std::move(number).error();
            numbers.push_back(*number);
            return {};
        },
        "an array of length 4"));
    if (numbers.size() != 4) return json_invalid_length(numbers.size(), "an array of length 4");
    // Fills the tile by position, so the order must match the one layout_to_json writes: x, y,
    // width, height. [1920,0,1280,720] is a 1280 by 720 tile whose left edge is at 1920.
    out = Tile{numbers[0], numbers[1], numbers[2], numbers[3]};
    return {};
}

// Fills `out` as it goes, so after an error it may hold part of the layout; read_layout drops it
// in that case.
JsonStatus read_layout_record(JsonReader& reader, Layout& out) {
    const JsonField fields[] = {
        JsonField{"displays",
                  [&](JsonReader& r) {
                      return read_json_list(r, [&](JsonReader& element) -> JsonStatus {
                          // Each display is read into a local and appended only when complete, so
                          // a half-read one never enters the list.
                          CapturedDisplay display;
                          KIVO_JSON_TRY(read_display(element, display));
                          out.displays.push_back(std::move(display));
                          return {};
                      });
                  },
                  nullptr, true},
        json_field(
            "separate", [&](auto& s) { return assign(read_json_bool(s), out.separate); }, true),
        JsonField{"tiles",
                  [&](JsonReader& r) {
                      return read_json_list(r, [&](JsonReader& element) -> JsonStatus {
                          Tile tile;
                          KIVO_JSON_TRY(read_tile(element, tile));
                          out.tiles.push_back(tile);
                          return {};
                      });
                  },
                  nullptr, true},
    };
    return read_json_record(reader, {"struct Layout", "struct Layout with 3 elements"}, fields);
}

}  // namespace

fs::path layout_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".layout"); }

Result<std::string> layout_to_json(const Layout& layout) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("displays").begin_array();
    for (const CapturedDisplay& display : layout.displays) {
        w.begin_object();
        w.key("id").string(display.id);
        w.key("name").string(display.name);
        w.end_object();
    }
    w.end_array();
    w.key("separate").boolean(layout.separate);
    w.key("tiles").begin_array();
    for (const Tile& tile : layout.tiles) {
        w.begin_array();
        for (std::uint32_t number : {tile.x, tile.y, tile.width, tile.height}) w.unsigned_integer(number);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    // The writer is asked for its status once, after the last call; the text is handed out only if
    // that status is good.
    auto status = w.status();
    if (!status.ok()) return json_error_to_app_error(std::move(status).error());
    return out;
}

Status write_layout(const fs::path& path, const Layout& layout) {
    // The text is built before the file is touched, so a layout that cannot be written as JSON
    // leaves an existing file as it was.
    KIVO_ASSIGN_OR_RETURN(std::string text, layout_to_json(layout));
    return write_atomic(path, text);
}

std::optional<Layout> read_layout(std::string_view bytes) {
    auto layout = read_json_document(bytes, [](JsonReader& reader) -> JsonResult<Layout> {
        Layout out;
        KIVO_JSON_TRY(read_layout_record(reader, out));
        return out;
    });
    // The reason for the failure is dropped here: callers learn only that the bytes held no
    // layout.
    if (!layout.ok()) return std::nullopt;
    return std::move(layout).value();
}

Layout load_layout(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return {};
    return read_layout(*bytes).value_or(Layout{});
}

}  // namespace kivo
