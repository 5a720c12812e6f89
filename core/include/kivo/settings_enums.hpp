// The enumerations of the capture settings, stored as small integers in this index order; their
// variant names are matched and written exactly (case-sensitive).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo {

enum class MultiDisplayOutput : std::uint8_t { Combined = 0, Separate = 1 };
enum class Quality : std::uint8_t { Low = 0, Medium = 1, High = 2 };
enum class BufferStorage : std::uint8_t { Auto = 0, Memory = 1, Disk = 2 };
enum class AudioSource : std::uint8_t { System = 0, Apps = 1, Window = 2 };
enum class CaptureSource : std::uint8_t { Screens = 0, Window = 1, Area = 2 };

constexpr std::string_view variant_name(MultiDisplayOutput v) { return v == MultiDisplayOutput::Combined ? "combined" : "separate"; }
constexpr std::string_view variant_name(Quality v) {
    return v == Quality::Low ? "low" : v == Quality::Medium ? "medium" : "high";
}
constexpr std::string_view variant_name(BufferStorage v) {
    return v == BufferStorage::Auto ? "auto" : v == BufferStorage::Memory ? "memory" : "disk";
}
constexpr std::string_view variant_name(AudioSource v) {
    return v == AudioSource::System ? "system" : v == AudioSource::Apps ? "apps" : "window";
}
constexpr std::string_view variant_name(CaptureSource v) {
    return v == CaptureSource::Screens ? "screens" : v == CaptureSource::Window ? "window" : "area";
}

}  // namespace kivo
