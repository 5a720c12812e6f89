// library.json: the form of the index file, read strictly and written byte for byte as it always
// has been, and the library's index saved to it with its copy.
#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/fsutil.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/library/library.hpp"
#include "core/library/library_internal.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
    // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not looked at.
    char text[24];
    const char* const end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, static_cast<std::size_t>(end - text));
}

// One item of library.json at its place in the file (inside the "items" list), in the pretty form
// of json_writer.hpp. False when a text is not UTF-8.
bool append_index_item(std::string& out, const LibraryItem& item) {
    bool ok = true;
    const auto text = [&](std::string_view member, std::string_view value) {
        out += member;
        // After the first text that fails, later values are skipped while member names are still
        // added. The text is then useless, and only the false result counts.
        ok = ok && append_json_string_strict(out, value);
    };
    text("    {\n      \"id\": ", item.id);
    text(",\n      \"kind\": ", item_kind_name(item.kind));
    text(",\n      \"title\": ", item.title);
    text(",\n      \"path\": ", item.path.native());
    text(",\n      \"createdAt\": ", item.created_at);
    out += ",\n      \"durationSeconds\": ";
    append_json_float(out, item.duration_seconds);
    out += ",\n      \"sizeBytes\": ";
    append_integer(out, item.size_bytes);
    out += ",\n      \"width\": ";
    append_integer(out, item.width);
    out += ",\n      \"height\": ";
    append_integer(out, item.height);
    out += item.has_audio ? ",\n      \"hasAudio\": true" : ",\n      \"hasAudio\": false";
    // A missing thumbnail is written as null, whereas `adopted` and `remoteId` below are left out
    // altogether when false or absent. The bytes of the file depend on keeping this difference.
    if (item.thumbnail)
        text(",\n      \"thumbnail\": ", item.thumbnail->native());
    else
        out += ",\n      \"thumbnail\": null";
    if (item.adopted) out += ",\n      \"adopted\": true";
    if (item.uploads.empty()) {
        out += ",\n      \"uploads\": []\n    }";
        return ok;
    }
    out += ",\n      \"uploads\": [";
    for (std::size_t k = 0; k < item.uploads.size(); ++k) {
        const UploadRecord& upload = item.uploads[k];
        out += k == 0 ? "\n        {" : ",\n        {";
        text("\n          \"target\": ", upload.target);
        text(",\n          \"url\": ", upload.url);
        text(",\n          \"uploadedAt\": ", upload.uploaded_at);
        if (upload.remote_id) text(",\n          \"remoteId\": ", *upload.remote_id);
        out += "\n        }";
    }
    out += "\n      ]\n    }";
    return ok;
}

// The items from `first` to `last`, joined as they stand in the list.
bool append_index_items(std::string& out, const LibraryItem* first, const LibraryItem* last) {
    // Nothing is put before the first item or after the last, so whoever joins two ranges has to
    // add the ",\n" between them.
    for (const LibraryItem* item = first; item != last; ++item) {
        if (item != first) out += ",\n";
        if (!append_index_item(out, *item)) return false;
    }
    return true;
}

// Only a hint for reserve: too low a figure costs a reallocation, not correctness. The path counts
// twice to leave room for the thumbnail's path. A 10-byte title, a 50-byte path and one upload
// give 400 + 10 + 100 + 200 = 710.
std::size_t index_text_estimate(const LibraryItem* first, const LibraryItem* last) {
    std::size_t estimate = 0;
    for (const LibraryItem* item = first; item != last; ++item)
        estimate += 400 + item->title.size() + 2 * item->path.native().size() + 200 * item->uploads.size();
    return estimate;
}

// Why the index cannot be written, in the words it has always had: a path that is not UTF-8 (any
// item's), else the JSON library's complaint about the first text that is not.
AppError index_write_error(const std::vector<LibraryItem>& items) {
    static const AppError bad_path = AppError::invalid("Invalid JSON: path contains invalid UTF-8 characters");
    // All paths are looked at before any other text, so a bad path in the last item wins over a
    // bad title in the first. This second pass over the items runs only once writing has failed.
    for (const LibraryItem& item : items) {
        if (!is_valid_utf8(item.path.native())) return bad_path;
        if (item.thumbnail && !is_valid_utf8(item.thumbnail->native())) return bad_path;
    }
    const auto complaint = [](const std::string& text) -> std::optional<AppError> {
        if (is_valid_utf8(text)) return std::nullopt;
        // Dumping the one bad text with the default strict handler makes the JSON library throw,
        // which yields its own wording. A byte position in that message counts within this text,
        // not within the file.
        try {
            (void)nlohmann::json(text).dump();
        } catch (const nlohmann::json::exception& error) {
            return json_error_to_app_error(error);
        }
        return std::nullopt;
    };
    for (const LibraryItem& item : items) {
        for (const std::string* text : {&item.id, &item.title, &item.created_at})
            if (auto error = complaint(*text)) return *error;
        for (const UploadRecord& upload : item.uploads) {
            for (const std::string* text : {&upload.target, &upload.url, &upload.uploaded_at})
                if (auto error = complaint(*text)) return *error;
            if (upload.remote_id)
                if (auto error = complaint(*upload.remote_id)) return *error;
        }
    }
    // Reached when no single text drew a complaint, so that the caller still gets an error for a
    // write that failed.
    return AppError::invalid("Invalid JSON: text contains invalid UTF-8 characters");
}

}  // namespace

Result<std::string> serialize_index_file(const IndexFile& file) {
    return serialize_index_items(file.items, file.version);
}

Result<std::string> serialize_index_items(const std::vector<LibraryItem>& items, std::uint32_t version) {
    std::string out;
    out += "{\n  \"version\": ";
    append_integer(out, version);
    // Returning here keeps the empty list as [] on one line and means the code below has at least
    // one item to divide.
    if (items.empty()) {
        out += ",\n  \"items\": []\n}";
        return out;
    }
    out += ",\n  \"items\": [\n";
    // A large index is written in parts side by side, then joined.
    const LibraryItem* const begin = items.data();
    // One part per 2000 items, at least one and at most one per hardware thread: 9000 items on 8
    // threads make 4 parts, 1999 items make 1. hardware_concurrency may answer 0, and the inner
    // max then keeps the upper bound of clamp from falling below the lower one.
    const std::size_t parts =
        std::clamp<std::size_t>(items.size() / 2000, 1, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::string> texts(parts);
    // One char per part and not vector<bool>, whose elements share words: workers setting
    // neighbouring flags at once would race.
    std::vector<char> written(parts, 0);
    const auto write_part = [&](std::size_t part) {
        // The end of one part is computed by the same formula as the start of the next, so no item
        // is lost or written twice. With 4001 items in 2 parts the ranges are 0 to 2000 and 2000
        // to 4001.
        const LibraryItem* first = begin + items.size() * part / parts;
        const LibraryItem* last = begin + items.size() * (part + 1) / parts;
        // Part 0 continues directly behind the header in `out` and leaves texts[0] empty. The
        // other parts write to their own strings, so no two threads share one.
        std::string& text = part == 0 ? out : texts[part];
        text.reserve(text.size() + index_text_estimate(first, last) + (part == 0 ? 4 : 0));
        written[part] = append_index_items(text, first, last);
    };
    {
        // The jthreads join when this block ends, so every part is finished before `written` and
        // `texts` are read. The calling thread does part 0 itself, and a small index starts no
        // thread at all.
        std::vector<std::jthread> workers;
        for (std::size_t part = 1; part < parts; ++part) workers.emplace_back(write_part, part);
        write_part(0);
    }
    // The partial texts are dropped and the whole list is searched again, so the error reported
    // does not depend on how the items were divided or which worker failed.
    if (std::find(written.begin(), written.end(), 0) != written.end()) return index_write_error(items);
    // This comes out exact. The closing text below has 6 bytes: 4 are counted here, and the other
    // 2 come from the empty texts[0], which gets a separator in the sum but none in the output.
    std::size_t total = out.size() + 4;
    for (const std::string& text : texts) total += text.size() + 2;
    out.reserve(total);
    for (std::size_t part = 1; part < parts; ++part) {
        out += ",\n";
        out += texts[part];
    }
    out += "\n  ]\n}";
    return out;
}

namespace {

// Reads a JSON list whose elements `read` turns into records, from text or from a parsed value.
template <class Source, class T, class F>
JsonStatus read_list(Source& source, std::vector<T>& out, F read) {
    using Element =
        std::conditional_t<std::is_same_v<std::remove_const_t<Source>, JsonReader>, JsonReader&, const nlohmann::json&>;
    out.clear();
    // The std::function needs one concrete parameter type, hence `Element`. If an element fails,
    // `out` may be left with a half-made last record; the readers below keep it in a local that is
    // dropped on error.
    return read_json_list(source, std::function<JsonStatus(Element)>(
                                      [&](Element element) { return assign(read(element), out.emplace_back()); }));
}

constexpr std::string_view kPathExpected = "path string";
// In the order of ItemKind's values 0, 1 and 2. Items are written through item_kind_name, so both
// must give the same words or a saved file could not be read back.
constexpr std::array<std::string_view, 3> kKindNames = {"clip", "recording", "import"};

template <class Source>
JsonResult<UploadRecord> read_upload(Source& source) {
    UploadRecord out;
    const JsonField fields[] = {
        json_field(
            "target", [&](auto& s) { return assign(read_json_string(s), out.target); }, true),
        json_field(
            "url", [&](auto& s) { return assign(read_json_string(s), out.url); }, true),
        json_field(
            "uploadedAt", [&](auto& s) { return assign(read_json_string(s), out.uploaded_at); }, true),
        json_field("remoteId",
                   [&](auto& s) {
                       // Not marked as required, because append_index_item leaves the member out
                       // when there is no remote id.
                       return assign(read_json_optional(s, [](auto& x) { return read_json_string(x); }), out.remote_id);
                   }),
    };
    KIVO_JSON_TRY(read_json_record(source, {"struct UploadRecord", "struct UploadRecord with 4 elements"}, fields));
    return out;
}

template <class Source>
JsonResult<LibraryItem> read_item(Source& source) {
    LibraryItem out;
    // Makes the reader for one path member. The lambda it returns keeps a reference into `out`, so
    // it must not outlive this call.
    const auto path = [](fs::path& field) {
        return [&field](auto& s) { return assign(read_json_string(s, kPathExpected), field); };
    };
    const JsonField fields[] = {
        json_field(
            "id", [&](auto& s) { return assign(read_json_string(s), out.id); }, true),
        json_field(
            "kind", [&](auto& s) { return assign(read_json_enum<ItemKind>(s, kKindNames), out.kind); }, true),
        json_field(
            "title", [&](auto& s) { return assign(read_json_string(s), out.title); }, true),
        json_field("path", path(out.path), true),
        json_field(
            "createdAt", [&](auto& s) { return assign(read_json_string(s), out.created_at); }, true),
        json_field(
            "durationSeconds", [&](auto& s) { return assign(read_json_f64(s), out.duration_seconds); }, true),
        json_field(
            "sizeBytes", [&](auto& s) { return assign(read_json_u64(s), out.size_bytes); }, true),
        json_field(
            "width", [&](auto& s) { return assign(read_json_u32(s), out.width); }, true),
        json_field(
            "height", [&](auto& s) { return assign(read_json_u32(s), out.height); }, true),
        json_field(
            "hasAudio", [&](auto& s) { return assign(read_json_bool(s), out.has_audio); }, true),
        json_field("thumbnail",
                   [&](auto& s) -> JsonStatus {
                       // Read as optional text first and then turned into a path, since null has
                       // to clear the member: null resets the thumbnail, while a string becomes
                       // its path.
                       std::optional<std::string> text;
                       KIVO_JSON_TRY(assign(
                           read_json_optional(s, [](auto& x) { return read_json_string(x, kPathExpected); }), text));
                       if (text)
                           out.thumbnail = fs::path(*text);
                       else
                           out.thumbnail.reset();
                       return {};
                   }),
        json_field("uploads",
                   [&](auto& s) { return read_list(s, out.uploads, [](auto& e) { return read_upload(e); }); }),
        json_field("adopted", [&](auto& s) { return assign(read_json_bool(s), out.adopted); }),
    };
    KIVO_JSON_TRY(read_json_record(source, {"struct LibraryItem", "struct LibraryItem with 12 elements"}, fields));
    return out;
}

}  // namespace

// The version is read into the result but not judged here: a number other than the 1 that
// save_items writes is passed on to the caller.
Result<IndexFile> read_index_file(std::string_view bytes, JsonError* error) {
    auto file = read_json_document(bytes, [](JsonReader& reader) -> JsonResult<IndexFile> {
        IndexFile out;
        const JsonField fields[] = {
            json_field(
                "version", [&](auto& s) { return assign(read_json_u32(s), out.version); }, true),
            json_field(
                "items", [&](auto& s) { return read_list(s, out.items, [](auto& e) { return read_item(e); }); }, true),
        };
        KIVO_JSON_TRY(read_json_record(reader, {"struct IndexFile", "struct IndexFile with 2 elements"}, fields));
        return out;
    });
    if (file.ok()) return std::move(file).value();
    // Copied before the next line moves the error out of `file`. On success `*error` is left
    // untouched.
    if (error) *error = file.error();
    return json_error_to_app_error(std::move(file).error());
}

Status Library::save_items(const LibraryIndex& index) {
    // The whole text is made before any file is touched, so a text that is not UTF-8 ends the save
    // with library.json as it was.
    KIVO_ASSIGN_OR_RETURN(const std::string bytes, serialize_index_items(index.items, 1));
    const fs::path target = index.root / "library.json";
    KIVO_TRY(write_atomic(target, bytes));
    // The copy follows only after library.json is in place, from the same bytes. Its failure is
    // just logged: reporting it would make a caller undo a change that is already saved.
    if (auto copied = write_backup_copy(target, with_suffix(target, ".bak"), bytes); !copied.ok())
        spdlog::warn("Library: could not write the copy of library.json: {}", copied.error().message());
    return {};
}

// Reaching the index through `*` counts as a possible change, so each save also drops the kept
// list text.
Status Library::save_index(const Guard& index) { return save_items(*index); }

}  // namespace kivo
