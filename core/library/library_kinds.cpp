// What each kind of item is called: its name in library.json and on the page, its folder in the
// library folder and the first word of its default title.
#include <chrono>
#include <string>
#include <string_view>

#include "core/library/library.hpp"
#include "core/library/library_internal.hpp"

namespace kivo {

std::string_view item_kind_name(ItemKind kind) {
    switch (kind) {
        case ItemKind::Clip: return "clip";
        case ItemKind::Recording: return "recording";
        case ItemKind::Import: return "import";
    }
    return "clip";
}

std::string_view item_kind_folder(ItemKind kind) {
    switch (kind) {
        case ItemKind::Clip: return "clips";
        case ItemKind::Recording: return "recordings";
        case ItemKind::Import: return "imports";
    }
    return "clips";
}

std::string default_title(ItemKind kind, SystemTime when) {
    const std::string_view word = kind == ItemKind::Clip        ? "Clip"
                                  : kind == ItemKind::Recording ? "Recording"
                                                                : "Import";
    return std::string(word) + " " + format_local(when);
}

std::string default_title(ItemKind kind) { return default_title(kind, std::chrono::system_clock::now()); }

}  // namespace kivo
