// What library.cpp keeps to itself and its tests.
#pragma once

#include "core/library/library.hpp"

namespace kivo {

// library.json as written by the library: pretty JSON, two-space indent, no final line feed.
// Invalid "Invalid JSON: {}" when an item cannot be written (a path that is not UTF-8).
Result<std::string> serialize_index_file(const IndexFile& file);
// The same for the items of an index, without copying them into an IndexFile.
Result<std::string> serialize_index_items(const std::vector<LibraryItem>& items, std::uint32_t version);
// Reads library.json strictly: one error anywhere rejects the whole file. A failure is Invalid
// "Invalid JSON: {}"; `error`, when given, receives the reader's own error.
Result<IndexFile> read_index_file(std::string_view bytes, JsonError* error = nullptr);

}  // namespace kivo
