/*
 * Writes library items as JSON, either one at a time into a caller's writer or as a whole array in
 * a new string. The list function first adds up a rough size for all items, reserves it, then runs
 * write_library_item() on each and checks the writer's status once after the last.
 */
#include "core/forms/item_json.hpp"

namespace kivo {

namespace {

// About what one item takes in the list, besides its texts.
constexpr std::size_t kItemFrame = 220;

std::size_t text_estimate(const LibraryItem& item) {
    // Counts raw lengths, without the extra characters escaping may add. It serves only to reserve
    // space, so a low guess costs a reallocation and never changes the text.
    std::size_t size = kItemFrame + item.id.size() + item.title.size() + item.path.native().size() +
                       item.created_at.size() + (item.thumbnail ? item.thumbnail->native().size() : 0);
    for (const UploadRecord& upload : item.uploads)
        size += 60 + upload.target.size() + upload.url.size() + upload.uploaded_at.size() +
                (upload.remote_id ? upload.remote_id->size() : 0);
    return size;
}

}  // namespace

void upload_records_to_json(const std::vector<UploadRecord>& uploads, JsonWriter& w) {
    // The caller must have an object open, since this writes a key and its array; with no uploads
    // the array is still written, as [].
    w.key("uploads").begin_array();
    for (const auto& upload : uploads) {
        w.begin_object();
        w.key("target").string(upload.target);
        w.key("url").string(upload.url);
        w.key("uploadedAt").string(upload.uploaded_at);
        if (upload.remote_id) w.key("remoteId").string(*upload.remote_id);
        w.end_object();
    }
    w.end_array();
}

void write_library_item(JsonWriter& w, const LibraryItem& item) {
    w.begin_object();
    w.key("id").string(item.id);
    w.key("kind").string(item_kind_name(item.kind));
    w.key("title").string(item.title);
    w.key("path").path(item.path);
    w.key("createdAt").string(item.created_at);
    w.key("durationSeconds").floating(item.duration_seconds);
    w.key("sizeBytes").unsigned_integer(item.size_bytes);
    w.key("width").unsigned_integer(item.width);
    w.key("height").unsigned_integer(item.height);
    w.key("hasAudio").boolean(item.has_audio);
    w.key("thumbnail").optional_path(item.thumbnail);
    upload_records_to_json(item.uploads, w);
    // Written only when true, so a reader has to take a missing member as false.
    if (item.adopted) w.key("adopted").boolean(true);
    w.end_object();
}

JsonResult<std::string> library_items_text(const std::vector<const LibraryItem*>& items) {
    // Two for the array's brackets; two items with empty texts and no uploads give 2 + 2 * 220 =
    // 442. The pointers are dereferenced here and below, so none may be null.
    std::size_t estimate = 2;
    for (const LibraryItem* item : items) estimate += text_estimate(*item);
    std::string out;
    out.reserve(estimate);
    JsonWriter w(out);
    w.begin_array();
    for (const LibraryItem* item : items) write_library_item(w, *item);
    w.end_array();
    KIVO_JSON_TRY(w.status());
    return out;
}

}  // namespace kivo
