// The enumerations of the capture settings, stored as small integers in this index order; their
// variant names are matched and written exactly (case-sensitive).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo {

// In each of these five enumerations the number is also the index of the variant's name in the
// matching k...Names table below, so a new variant goes at the end of both, or all later names
// shift.
enum class MultiDisplayOutput : std::uint8_t { Combined = 0, Separate = 1 };
enum class Quality : std::uint8_t { Low = 0, Medium = 1, High = 2 };
enum class BufferStorage : std::uint8_t { Auto = 0, Memory = 1, Disk = 2 };
enum class AudioSource : std::uint8_t { System = 0, Apps = 1, Window = 2 };
enum class CaptureSource : std::uint8_t { Screens = 0, Window = 1, Area = 2 };

// The last name is the answer for whatever fails the tests before it. A variant added to the
// enumeration without its own test here would be written under that last name.
constexpr std::string_view variant_name(MultiDisplayOutput v) {
    return v == MultiDisplayOutput::Combined ? "combined" : "separate";
}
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

// The variant names of each enumeration in index order (for readers and writers).
inline constexpr std::array<std::string_view, 2> kMultiDisplayOutputNames = {"combined", "separate"};
// These tables stand apart from the conditional variant_name functions above, so a renamed variant
// has to change in both places. Index 1 here is "medium", as Quality::Medium is 1.
inline constexpr std::array<std::string_view, 3> kQualityNames = {"low", "medium", "high"};
inline constexpr std::array<std::string_view, 3> kBufferStorageNames = {"auto", "memory", "disk"};
inline constexpr std::array<std::string_view, 3> kAudioSourceNames = {"system", "apps", "window"};
inline constexpr std::array<std::string_view, 3> kCaptureSourceNames = {"screens", "window", "area"};

// The automatic-capture rules' enumerations.
enum class AutoCaptureTarget : std::uint8_t { Window = 0, Screens = 1 };
// SameAsCapture is 3 here but 0 in AutoCaptureMicrophone, so a number of one enumeration must not
// be carried over to the other.
enum class AutoCaptureSound : std::uint8_t { App = 0, Everything = 1, Off = 2, SameAsCapture = 3 };
enum class AutoCaptureMicrophone : std::uint8_t { SameAsCapture = 0, On = 1, Off = 2 };

inline constexpr std::array<std::string_view, 2> kAutoCaptureTargetNames = {"window", "screens"};
inline constexpr std::array<std::string_view, 4> kAutoCaptureSoundNames = {"app", "everything", "off", "sameAsCapture"};
inline constexpr std::array<std::string_view, 3> kAutoCaptureMicrophoneNames = {"sameAsCapture", "on", "off"};

// The enumerator's number is the table index and operator[] checks no range, so the value must be
// a declared one.
constexpr std::string_view variant_name(AutoCaptureTarget v) {
    return kAutoCaptureTargetNames[static_cast<std::size_t>(v)];
}
// For example SameAsCapture is 3 and picks the fourth entry, "sameAsCapture".
constexpr std::string_view variant_name(AutoCaptureSound v) {
    return kAutoCaptureSoundNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view variant_name(AutoCaptureMicrophone v) {
    return kAutoCaptureMicrophoneNames[static_cast<std::size_t>(v)];
}

}  // namespace kivo
