// What memstore.cpp keeps to itself and its tests.
#pragma once

#include "core/buffer/memstore.hpp"

namespace kivo {

// A new store id: a lower-case ULID whose 80 random bits come straight from the kernel's CSPRNG
// (not counted up from an earlier id), so it cannot be guessed from other ids.
Result<std::string> new_store_id();

// "/{store id}/": the only path prefix the store serves.
std::string memstore_path_prefix(std::string_view store_id);

// Sets stop, wakes the accept loop and empties the map. The list bytes are left as they are.
void memstore_shutdown(const MemStorage& storage);

}  // namespace kivo
