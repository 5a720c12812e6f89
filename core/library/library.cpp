#include "core/library/library.hpp"
#include "core/library/library_internal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <sys/stat.h>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/fsutil.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/file_recovery.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/library/item_json.hpp"
#include "core/library/mp4_header.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::array<ItemKind, 3> kKinds = {ItemKind::Clip, ItemKind::Recording, ItemKind::Import};
constexpr std::array<std::string_view, 6> kVideoExtensions = {"ts", "mp4", "mov", "mkv", "m4v", "webm"};

// The kind's folder in the library folder: "clips", "recordings", "imports".
std::string_view item_kind_folder(ItemKind kind);

// Regular file, following symbolic links; anything that cannot be examined is not.
bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

SystemTime to_system_time(const struct timespec& ts) {
    return SystemTime{std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec))};
}

// The extension of a file name as the adoption sees it: the text after the last dot; a name that
// only begins with a dot has none.
std::optional<std::pair<std::string_view, std::string_view>> split_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

// A file a job is still writing ("X.mp4.tmp", "X.part.mp4", ".X.Y.part") is not a finished video.
bool is_temporary_name(std::string_view name) {
    std::size_t start = name.find('.');
    while (start != std::string_view::npos) {
        const std::size_t next = name.find('.', start + 1);
        const std::string_view part = name.substr(start + 1, next == std::string_view::npos ? next : next - start - 1);
        if (iequals_ascii(part, "tmp") || iequals_ascii(part, "part")) return true;
        start = next;
    }
    return false;
}

// Whether the file lies directly in the folder, however either is spelled (relative, through
// symbolic links to folders).
bool lies_in_folder(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
    if (ec) return false;
    const fs::path canonical_folder = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    return !ec && same_path(parent, canonical_folder);
}

// Whether the item's media file lies directly in one of the library's kind folders. Items of
// library.json that point elsewhere are not the library's to trash, upload or serve.
bool lies_in_kind_folder(const fs::path& root, const fs::path& path) {
    return std::any_of(kKinds.begin(), kKinds.end(),
                       [&](ItemKind kind) { return lies_in_folder(path, root / item_kind_folder(kind)); });
}

// Whether the path is the item's own thumbnail file, thumbs/<id>.jpg of the library.
bool is_own_thumbnail(const fs::path& root, const LibraryItem& item, const fs::path& path) {
    return is_ulid(item.id) && path.filename() == item.id + ".jpg" && lies_in_folder(path, root / "thumbs");
}

// lies_in_folder for the many paths of one opening: every folder and every parent folder is made
// canonical once (the items of a library share a few folders).
class FolderCheck {
public:
    bool lies_in(const fs::path& path, const fs::path& folder) {
        std::error_code ec;
        const fs::path parent = fs::absolute(path, ec).parent_path();
        const std::optional<fs::path>& canonical_parent = canonical(parent);
        if (!canonical_parent) return false;
        const std::optional<fs::path>& canonical_folder = canonical(fs::absolute(folder, ec));
        return canonical_folder && same_path(*canonical_parent, *canonical_folder);
    }
    bool lies_in_kind_folder(const fs::path& root, const fs::path& path) {
        return std::any_of(kKinds.begin(), kKinds.end(),
                           [&](ItemKind kind) { return lies_in(path, root / item_kind_folder(kind)); });
    }
    bool is_own_thumbnail(const fs::path& root, const LibraryItem& item, const fs::path& path) {
        return is_ulid(item.id) && path.filename() == item.id + ".jpg" && lies_in(path, root / "thumbs");
    }

private:
    const std::optional<fs::path>& canonical(const fs::path& folder) {
        auto [it, added] = canonical_.try_emplace(folder.native());
        if (added) {
            std::error_code ec;
            fs::path made = fs::weakly_canonical(folder, ec);
            if (!ec) it->second = std::move(made);
        }
        return it->second;
    }
    std::unordered_map<std::string, std::optional<fs::path>> canonical_;
};

// One text per path such that two paths have the same text exactly when same_path holds.
std::string path_key(const fs::path& path) {
    std::string key;
    bool any = false;
    for (const auto& element : path) {
        const std::string& text = element.native();
        if (text.empty()) continue;
        if (text == "." && any) continue;
        key += text;
        key.push_back('\0');  // no element holds it
        any = true;
    }
    return key;
}

// Runs work(i) for every i below count, on at most as many threads as there are processors.
template <class Work>
void side_by_side(std::size_t count, Work work) {
    const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(run);
    if (threads > 0) run();
}

fs::path thumbnail_path_for(const fs::path& root, std::string_view id) {
    return root / "thumbs" / (std::string(id) + ".jpg");
}

Status create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return AppError::io_errno(ec.value());
    return {};
}

// Reads a JSON list whose elements `read` turns into records, from text or from a parsed value.
template <class Source, class T, class F>
JsonStatus read_list(Source& source, std::vector<T>& out, F read) {
    using Element =
        std::conditional_t<std::is_same_v<std::remove_const_t<Source>, JsonReader>, JsonReader&, const nlohmann::json&>;
    out.clear();
    return read_json_list(source, std::function<JsonStatus(Element)>(
                                      [&](Element element) { return assign(read(element), out.emplace_back()); }));
}

const AppError& item_gone() {
    static const AppError error = AppError::invalid("That library item no longer exists.");
    return error;
}

}  // namespace

std::string_view item_kind_name(ItemKind kind) {
    switch (kind) {
        case ItemKind::Clip: return "clip";
        case ItemKind::Recording: return "recording";
        case ItemKind::Import: return "import";
    }
    return "clip";
}

namespace {

std::string_view item_kind_folder(ItemKind kind) {
    switch (kind) {
        case ItemKind::Clip: return "clips";
        case ItemKind::Recording: return "recordings";
        case ItemKind::Import: return "imports";
    }
    return "clips";
}

}  // namespace

std::string default_title(ItemKind kind, SystemTime when) {
    const std::string_view word = kind == ItemKind::Clip        ? "Clip"
                                  : kind == ItemKind::Recording ? "Recording"
                                                                : "Import";
    return std::string(word) + " " + format_local(when);
}

std::string default_title(ItemKind kind) { return default_title(kind, std::chrono::system_clock::now()); }

// ---- library.json -------------------------------------------------------------------------------

namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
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
    for (const LibraryItem* item = first; item != last; ++item) {
        if (item != first) out += ",\n";
        if (!append_index_item(out, *item)) return false;
    }
    return true;
}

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
    for (const LibraryItem& item : items) {
        if (!is_valid_utf8(item.path.native())) return bad_path;
        if (item.thumbnail && !is_valid_utf8(item.thumbnail->native())) return bad_path;
    }
    const auto complaint = [](const std::string& text) -> std::optional<AppError> {
        if (is_valid_utf8(text)) return std::nullopt;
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
    if (items.empty()) {
        out += ",\n  \"items\": []\n}";
        return out;
    }
    out += ",\n  \"items\": [\n";
    // A large index is written in parts side by side, then joined.
    const LibraryItem* const begin = items.data();
    const std::size_t parts =
        std::clamp<std::size_t>(items.size() / 2000, 1, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::string> texts(parts);
    std::vector<char> written(parts, 0);
    const auto write_part = [&](std::size_t part) {
        const LibraryItem* first = begin + items.size() * part / parts;
        const LibraryItem* last = begin + items.size() * (part + 1) / parts;
        std::string& text = part == 0 ? out : texts[part];
        text.reserve(text.size() + index_text_estimate(first, last) + (part == 0 ? 4 : 0));
        written[part] = append_index_items(text, first, last);
    };
    {
        std::vector<std::jthread> workers;
        for (std::size_t part = 1; part < parts; ++part) workers.emplace_back(write_part, part);
        write_part(0);
    }
    if (std::find(written.begin(), written.end(), 0) != written.end()) return index_write_error(items);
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

constexpr std::string_view kPathExpected = "path string";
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
                       return assign(read_json_optional(s, [](auto& x) { return read_json_string(x); }), out.remote_id);
                   }),
    };
    KIVO_JSON_TRY(read_json_record(source, {"struct UploadRecord", "struct UploadRecord with 4 elements"}, fields));
    return out;
}

template <class Source>
JsonResult<LibraryItem> read_item(Source& source) {
    LibraryItem out;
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
    if (error) *error = file.error();
    return json_error_to_app_error(std::move(file).error());
}

// ---- Library ------------------------------------------------------------------------------------

Library::Library(fs::path root) { index_.root = std::move(root); }

fs::path Library::root() const {
    std::lock_guard lock(index_mutex_);
    return index_.root;
}

void Library::set_root(const fs::path& root) {
    std::lock_guard lock(index_mutex_);
    if (same_path(root, index_.root)) return;
    index_changing();
    index_.root = root;
    index_.items.clear();
    index_.loaded = false;
}

LibraryTools Library::tools() const {
    std::function<void()> fill;
    {
        std::lock_guard lock(tools_mutex_);
        if (!tools_pending_) return tools_;
        fill = std::exchange(tools_fill_, nullptr);
    }
    if (fill) fill();
    std::unique_lock lock(tools_mutex_);
    tools_set_.wait(lock, [this] { return !tools_pending_; });
    return tools_;
}

void Library::set_tools(LibraryTools tools) {
    {
        std::lock_guard lock(tools_mutex_);
        tools_ = std::move(tools);
        tools_pending_ = false;
    }
    tools_set_.notify_all();
}

void Library::expect_tools(std::function<void()> fill) {
    std::lock_guard lock(tools_mutex_);
    tools_pending_ = true;
    tools_fill_ = std::move(fill);
}

void Library::set_change_listener(ChangeListener listener) {
    auto shared = listener ? std::make_shared<const ChangeListener>(std::move(listener)) : nullptr;
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(shared);
}

void Library::set_notice_sink(NoticeSink sink) {
    auto shared = sink ? std::make_shared<const NoticeSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(shared);
}

void Library::notify_changed() {
    std::shared_ptr<const ChangeListener> listener;
    {
        std::lock_guard lock(listener_mutex_);
        listener = listener_;
    }
    if (listener) (*listener)();
}

void Library::send_notice(const std::string& text) {
    std::shared_ptr<const NoticeSink> sink;
    {
        std::lock_guard lock(sink_mutex_);
        sink = sink_;
    }
    if (sink) (*sink)(text);
}

Result<fs::path> Library::media_path(ItemKind kind, std::string_view stem, std::string_view ext) {
    const fs::path folder = root() / item_kind_folder(kind);
    KIVO_TRY(create_folder(folder));
    return folder / (std::string(stem) + "." + std::string(ext));
}

Status Library::save_items(const LibraryIndex& index) {
    KIVO_ASSIGN_OR_RETURN(const std::string bytes, serialize_index_items(index.items, 1));
    const fs::path target = index.root / "library.json";
    KIVO_TRY(write_atomic(target, bytes));
    if (auto copied = write_backup_copy(target, with_suffix(target, ".bak"), bytes); !copied.ok())
        spdlog::warn("Library: could not write the copy of library.json: {}", copied.error().message());
    return {};
}

Status Library::save_index(const Guard& index) { return save_items(*index); }

Result<Library::Guard> Library::lock_loaded() {
    std::unique_lock lock(index_mutex_);
    if (!index_.loaded) {
        index_changing();
        KIVO_TRY(open_index(index_));
    }
    return Guard(std::move(lock), &index_, this);
}

namespace {

// The steps of opening the index.

// Reads library.json; damage sends it aside and falls back on the last saved copy (`note` then
// tells of it). A read that may pass (out of descriptors, refused, an I/O error) leaves the file as
// it is for the next try, and nothing is opened meanwhile.
Result<std::vector<LibraryItem>> read_index_items(const fs::path& root, std::optional<std::string>& note) {
    const fs::path index_path = root / "library.json";
    std::vector<LibraryItem> items;
    const auto parse = [&items](std::string_view bytes) -> std::optional<std::string> {
        JsonError error;
        auto file = read_index_file(bytes, &error);
        if (!file.ok()) return error.describe();
        items = std::move(file->items);
        return std::nullopt;
    };
    KIVO_ASSIGN_OR_RETURN(RecoveredBytes read, read_with_recovery(index_path, parse));
    note = std::move(read.note);
    return items;
}

// Items whose file is gone are dropped; so are items whose id could not name a file of this
// library, or whose file lies outside its kind folders: nothing outside the library is touched
// on their behalf. A thumbnail that is gone or not the item's own is forgotten. Answers whether
// anything changed.
bool prune_items(const fs::path& root, std::vector<LibraryItem>& items) {
    bool changed = false;
    FolderCheck folders;
    std::vector<LibraryItem> kept_items;
    kept_items.reserve(items.size());
    for (LibraryItem& item : items) {
        if (!is_ulid(item.id) || !folders.lies_in_kind_folder(root, item.path)) {
            spdlog::warn("Library: ignoring the entry \"{}\" of library.json: it does not name a file of the library",
                         utf8_lossy(item.id));
            changed = true;
            continue;
        }
        if (!is_regular(item.path)) {
            changed = true;
            continue;
        }
        kept_items.push_back(std::move(item));
    }
    items = std::move(kept_items);

    for (LibraryItem& item : items) {
        if (!item.thumbnail) continue;
        if (!is_regular(*item.thumbnail) || !folders.is_own_thumbnail(root, item, *item.thumbnail)) {
            item.thumbnail.reset();
            changed = true;
        }
    }
    return changed;
}

// Appends an item for each video lying in the kind folders without an entry. Which paths and ids
// are taken is looked up in sets, so that a large folder is adopted in one pass.
void adopt_stray_videos(const fs::path& root, std::vector<LibraryItem>& items) {
    std::unordered_set<std::string> listed_paths;
    std::unordered_set<std::string> listed_ids;
    listed_paths.reserve(items.size());
    listed_ids.reserve(items.size());
    for (const LibraryItem& item : items) {
        listed_paths.insert(path_key(item.path));
        listed_ids.insert(item.id);
    }
    for (const ItemKind kind : kKinds) {
        const fs::path folder = root / item_kind_folder(kind);
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            const std::string name = path.filename().native();
            if (!is_regular(path)) continue;
            const auto split = split_extension(name);
            if (!split) continue;
            const auto [raw_stem, ext] = *split;
            if (ext.empty() || !is_valid_utf8(ext)) continue;
            const std::string lower = ascii_lower(ext);
            if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), lower) == kVideoExtensions.end()) continue;
            if (is_temporary_name(name)) continue;
            if (!listed_paths.insert(path_key(path)).second) continue;

            const std::string stem = utf8_lossy(raw_stem);
            const bool ulid_stem = is_ulid(stem);
            LibraryItem item;
            if (ulid_stem && !listed_ids.contains(stem))
                item.id = stem;
            else
                item.id = new_ulid_string();
            listed_ids.insert(item.id);
            item.kind = kind;
            item.path = path;
            item.adopted = true;

            // The file's modification time, but never later than now: files copied from a camera,
            // a phone or another computer can carry a time in the future, and such a file would
            // then stand as the newest item above every clip saved until that time.
            const SystemTime now = std::chrono::system_clock::now();
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                item.size_bytes = static_cast<std::uint64_t>(st.st_size);
                item.created_at = utc_timestamp(std::min(to_system_time(st.st_mtim), now));
            } else {
                item.created_at = utc_timestamp(now);
            }
            if (const fs::path thumb = thumbnail_path_for(root, item.id); is_regular(thumb)) item.thumbnail = thumb;
            item.title = ulid_stem ? default_title(kind) : stem;
            items.push_back(std::move(item));
        }
    }
}

// What the adopted files hold: read from the header of an MP4 file that FFmpeg wrote, else asked
// of ffprobe, several files at once. A file that cannot be probed keeps its item as it is.
void probe_adopted(std::span<LibraryItem> adopted, std::string_view ffprobe) {
    side_by_side(adopted.size(), [&](std::size_t i) {
        LibraryItem& item = adopted[i];
        auto probe = [&]() -> Result<MediaProbe> {
            if (auto header = read_ffmpeg_mp4_header(item.path)) return *header;
            return probe_media(ffprobe, item.path);
        }();
        if (probe.ok()) {
            item.duration_seconds = probe->duration_seconds;
            item.width = probe->width;
            item.height = probe->height;
            item.has_audio = probe->has_audio;
        }
    });
}

}  // namespace

Status Library::open_index(LibraryIndex& index) {
    const fs::path& root = index.root;
    for (const char* name : {"clips", "recordings", "imports", "thumbs"}) KIVO_TRY(create_folder(root / name));

    std::optional<std::string> note;
    KIVO_ASSIGN_OR_RETURN(std::vector<LibraryItem> items, read_index_items(root, note));
    if (note) send_notice("Library: " + *note);

    const LibraryTools tools = this->tools();
    bool changed = prune_items(root, items);
    const std::size_t first_adopted = items.size();
    adopt_stray_videos(root, items);
    if (items.size() != first_adopted) changed = true;
    if (tools.ffprobe) probe_adopted(std::span(items).subspan(first_adopted), *tools.ffprobe);

    index.items = std::move(items);
    index.loaded = true;
    if (changed) KIVO_TRY(save_items(index));
    return {};
}

// ---- Thumbnails and items -----------------------------------------------------------------------

Result<fs::path> Library::make_thumbnail(const LibraryItem& item) { return write_thumbnail(item, false); }

Result<fs::path> Library::new_still_path(std::string_view id) {
    // The id names the file: only a ULID can, so no id reaches outside the thumbnail folder.
    if (!is_ulid(id)) return AppError::invalid("That library item has an invalid id.");
    const fs::path folder = root() / "thumbs";
    KIVO_TRY(create_folder(folder));
    // FFmpeg writes under a name of this call's own (still ending in ".jpg", which chooses the
    // image writer); only a finished picture is moved into place, so a killed FFmpeg never leaves
    // a truncated one behind for the item.
    std::uint64_t tag = 0;
    if (!random_bytes(&tag, sizeof tag)) tag = static_cast<std::uint64_t>(::getpid());
    return folder / fmt::format("{}.{:016x}.tmp.jpg", id, tag);
}

Result<fs::path> Library::write_thumbnail(const LibraryItem& item, bool fresh) {
    const LibraryTools tools = this->tools();
    if (!tools.ffmpeg) return AppError::ffmpeg_missing();
    KIVO_ASSIGN_OR_RETURN(const fs::path temp, new_still_path(item.id));
    const fs::path target = temp.parent_path() / (item.id + ".jpg");
    auto made =
        run_to_completion(fresh ? keyframe_thumbnail_command(*tools.ffmpeg, item.path, temp, item.duration_seconds)
                                : thumbnail_command(*tools.ffmpeg, item.path, temp, item.duration_seconds));
    if (made.ok() && !is_regular(temp)) made = AppError::ffmpeg("FFmpeg wrote no thumbnail.");
    if (made.ok() && ::rename(temp.c_str(), target.c_str()) != 0) made = AppError::io_errno(errno);
    if (!made.ok()) {
        ::unlink(temp.c_str());
        return std::move(made).error();
    }
    return target;
}

Result<LibraryItem> Library::prepare_item(ItemKind kind, std::string id, fs::path path,
                                          std::optional<std::string> title, bool fresh,
                                          const std::optional<fs::path>& still) {
    // A still made beforehand for this item (in the thumbnail folder, under a name new_still_path
    // gives it) is used or removed, whatever happens here; any other path is left alone.
    const bool own_still = still && is_ulid(id) && still->parent_path() == root() / "thumbs" &&
                           still->filename().native().starts_with(id + ".") &&
                           still->filename().native().ends_with(".tmp.jpg");
    struct DropStill {
        const std::optional<fs::path>* still;
        ~DropStill() {
            if (still) ::unlink((*still)->c_str());
        }
    } drop_still{own_still ? &still : nullptr};
    if (!is_ulid(id)) return AppError::invalid("That library item has an invalid id.");
    const LibraryTools tools = this->tools();
    if (!tools.ffprobe) return AppError::ffmpeg_missing();
    KIVO_ASSIGN_OR_RETURN(const MediaProbe probe,
                          fresh ? probe_written_media(*tools.ffprobe, path) : probe_media(*tools.ffprobe, path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return AppError::io_errno(errno);
    if (!lies_in_kind_folder(root(), path))
        return AppError::invalid("The media file of a library item must lie in the library folder.");

    LibraryItem item;
    item.id = std::move(id);
    item.kind = kind;
    item.title = title ? std::move(*title) : default_title(kind);
    item.path = std::move(path);
    item.created_at = utc_timestamp(std::chrono::system_clock::now());
    item.duration_seconds = probe.duration_seconds;
    item.size_bytes = static_cast<std::uint64_t>(st.st_size);
    item.width = probe.width;
    item.height = probe.height;
    item.has_audio = probe.has_audio;
    if (own_still && is_regular(*still)) {
        const fs::path target = still->parent_path() / (item.id + ".jpg");
        if (::rename(still->c_str(), target.c_str()) == 0) item.thumbnail = target;
    }
    if (!item.thumbnail)
        if (auto thumb = write_thumbnail(item, fresh); thumb.ok()) item.thumbnail = std::move(*thumb);
    return item;
}

Status Library::store_items(const std::vector<LibraryItem>& items, bool announce) {
    {
        KIVO_ASSIGN_OR_RETURN(Guard index, lock_loaded());
        std::vector<LibraryItem>& listed = index->items;
        // What each item replaced, with its position, so that a failed save can put the index
        // back as it was without a copy of the whole index.
        std::vector<std::vector<std::pair<std::size_t, LibraryItem>>> replaced(items.size());
        for (std::size_t k = 0; k < items.size(); ++k) {
            for (std::size_t i = 0; i < listed.size();) {
                if (listed[i].id != items[k].id) {
                    ++i;
                    continue;
                }
                replaced[k].emplace_back(i, std::move(listed[i]));
                listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(i));
            }
            listed.push_back(items[k].clone());
        }
        if (auto saved = save_index(index); !saved.ok()) {
            // The caller removes the media files of a failed add: no item may stay listed.
            for (std::size_t k = items.size(); k-- > 0;) {
                listed.pop_back();
                for (auto it = replaced[k].rbegin(); it != replaced[k].rend(); ++it)
                    listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(it->first), std::move(it->second));
            }
            return std::move(saved).error();
        }
    }
    // One announcement per item, as separate adds would make.
    if (announce)
        for (std::size_t i = 0; i < items.size(); ++i) notify_changed();
    return {};
}

Result<LibraryItem> Library::add_item(ItemKind kind, std::string id, fs::path path, std::optional<std::string> title) {
    KIVO_ASSIGN_OR_RETURN(LibraryItem item, prepare_item(kind, std::move(id), std::move(path), std::move(title)));
    KIVO_TRY(store_items({item}));
    return item;
}

Result<std::vector<LibraryItem>> Library::add_items(ItemKind kind, std::vector<NewItem> files,
                                                    std::vector<std::optional<fs::path>> stills, bool announce) {
    stills.resize(std::max(stills.size(), files.size()));
    std::vector<LibraryItem> items;
    auto drop_thumbnails = [&] {
        for (const LibraryItem& item : items)
            if (item.thumbnail) ::unlink(item.thumbnail->c_str());
    };
    // Each file's probe and thumbnail wait on FFmpeg children: the files of a save (one per
    // display) go side by side, the first on this thread.
    std::vector<std::optional<Result<LibraryItem>>> prepared(files.size());
    {
        std::vector<std::jthread> workers;
        const auto prepare = [&](std::size_t i) {
            NewItem& file = files[i];
            prepared[i].emplace(prepare_item(kind, std::move(file.id), std::move(file.path), std::move(file.title),
                                             file.fresh, stills[i]));
        };
        for (std::size_t i = 1; i < files.size(); ++i) workers.emplace_back(prepare, i);
        if (!files.empty()) prepare(0);
    }
    std::optional<AppError> failure;
    for (auto& item : prepared) {
        if (item->ok())
            items.push_back(std::move(**item));
        else if (!failure)
            failure = std::move(*item).error();
    }
    if (failure) {
        drop_thumbnails();
        return std::move(*failure);
    }
    if (auto stored = store_items(items, announce); !stored.ok()) {
        drop_thumbnails();
        return std::move(stored).error();
    }
    return items;
}

Result<LibraryItem> Library::get_item(std::string_view id) {
    KIVO_ASSIGN_OR_RETURN(Guard index, lock_loaded());
    for (const LibraryItem& item : index.view().items)
        if (item.id == id) return item.clone();
    return item_gone();
}

void Library::index_changing() {
    list_text_.reset();
    ++index_generation_;
}

namespace {

// Whether item a lists before item b: createdAt descending, then id descending, byte for byte.
bool lists_before(const LibraryItem& a, const LibraryItem& b) {
    if (const int c = a.created_at.compare(b.created_at); c != 0) return c > 0;
    return a.id.compare(b.id) > 0;
}

// Whether the positions list the items strictly newest first (no two alike in both keys), so that
// they are the one order a stable sort would give.
bool strictly_listed(const std::vector<LibraryItem>& items, const std::vector<std::uint32_t>& order) {
    if (order.size() != items.size()) return false;
    for (const std::uint32_t position : order)
        if (position >= items.size()) return false;
    for (std::size_t k = 1; k < order.size(); ++k)
        if (!lists_before(items[order[k - 1]], items[order[k]])) return false;
    return true;
}

}  // namespace

void Library::sort_list_order(const std::vector<LibraryItem>& items) {
    // Most changes keep the order (a title, a thumbnail, an upload) or add the newest item at the
    // end of the index, which lists first: either is checked in one pass before anything is sorted.
    if (strictly_listed(items, list_order_)) return;
    list_order_.resize(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) list_order_[k] = static_cast<std::uint32_t>(items.size() - 1 - k);
    if (strictly_listed(items, list_order_)) return;
    for (std::size_t k = 0; k < items.size(); ++k) list_order_[k] = static_cast<std::uint32_t>(k);
    std::stable_sort(list_order_.begin(), list_order_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return lists_before(items[a], items[b]); });
}

Result<Library::ListText> Library::list_text() {
    std::vector<LibraryItem> listed;
    std::uint64_t generation = 0;
    {
        KIVO_ASSIGN_OR_RETURN(Guard index, lock_loaded());
        if (list_text_) return list_text_;
        const std::vector<LibraryItem>& items = index.view().items;
        sort_list_order(items);
        listed.reserve(items.size());
        for (const std::uint32_t position : list_order_) listed.push_back(items[position].clone());
        generation = index_generation_;
    }
    std::vector<const LibraryItem*> order;
    order.reserve(listed.size());
    for (const LibraryItem& item : listed) order.push_back(&item);
    auto text = std::make_shared<const JsonResult<std::string>>(library_items_text(order));
    std::lock_guard lock(index_mutex_);
    if (index_generation_ == generation) list_text_ = text;
    return ListText(std::move(text));
}

Result<LibraryItem> Library::remove_upload(std::string_view id, std::string_view url) {
    LibraryItem copy;
    {
        KIVO_ASSIGN_OR_RETURN(Guard index, lock_loaded());
        auto found =
            std::find_if(index->items.begin(), index->items.end(), [&](const LibraryItem& i) { return i.id == id; });
        if (found == index->items.end()) return item_gone();
        std::erase_if(found->uploads, [&](const UploadRecord& u) { return u.url == url; });
        copy = found->clone();
        KIVO_TRY(save_index(index));
    }
    notify_changed();
    return copy;
}

Status Library::delete_item(std::string_view id) {
    KIVO_ASSIGN_OR_RETURN(const LibraryItem item, get_item(id));
    struct stat st {};
    if (::stat(item.path.c_str(), &st) == 0) KIVO_TRY(move_to_trash(item.path));
    // Only the item's own thumbnail file is ever deleted.
    if (item.thumbnail && is_own_thumbnail(root(), item, *item.thumbnail)) ::unlink(item.thumbnail->c_str());
    {
        KIVO_ASSIGN_OR_RETURN(Guard index, lock_loaded());
        std::erase_if(index->items, [&](const LibraryItem& i) { return i.id == id; });
        KIVO_TRY(save_index(index));
    }
    notify_changed();
    return {};
}

}  // namespace kivo
