// The JSON form in which the page receives library items (compact; members in fixed order; a missing
// thumbnail as null, an upload's missing remoteId left out; texts and paths as in json_writer.hpp).
#pragma once

#include <string>
#include <vector>

#include "core/base/json_writer.hpp"
#include "core/library/library.hpp"

namespace kivo {

void write_library_item(JsonWriter& writer, const LibraryItem& item);
// The "uploads" member of an item's open object.
void upload_records_to_json(const std::vector<UploadRecord>& uploads, JsonWriter& item_object);

// An array of items in the given order. The only failure is a path that is not UTF-8; nothing is
// answered then but the writer's error.
JsonResult<std::string> library_items_text(const std::vector<const LibraryItem*>& items);

}  // namespace kivo
