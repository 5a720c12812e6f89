// The audio feeds of a capture session: per wanted source a source thread, a named pipe and a
// pipe writer that hands FFmpeg the source's samples at the pace of the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/audio/audio_capture.hpp"
#include "core/base/channel.hpp"

namespace kivo {

// One wanted source of a session, in track order.
struct AudioSourceSpec {
    std::string label;
    AudioSourceKind kind;
};

// One started source.
struct AudioFeed {
    std::string label;                              // the audio track's title
    std::filesystem::path pipe_path;                // the named pipe FFmpeg reads
    std::optional<Sender<AudioStop>> stop_channel;  // taken out when the feed is stopped
    std::shared_ptr<std::atomic<bool>> stop;        // checked by the pipe writer
    std::shared_ptr<SampleQueue> queue;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<std::thread> threads;  // the source thread, then the pipe writer

    AudioFeed() = default;
    AudioFeed(AudioFeed&&) noexcept = default;
    AudioFeed& operator=(AudioFeed&&) noexcept;
    AudioFeed(const AudioFeed&) = delete;
    AudioFeed& operator=(const AudioFeed&) = delete;
    // Releasing a feed closes its stop channel and lets its threads go without waiting.
    ~AudioFeed();
};

struct AudioFeedSetup {
    std::vector<AudioFeed> feeds;      // in plan order, without the sources that are off
    std::vector<std::string> notices;  // "{label} is off: {reason}" per source that is off
};

// How long the set-up waits for a device to report its format.
inline constexpr std::chrono::seconds kAudioDeviceReadyTimeout{10};

// Starts a feed for each wanted source, in order. A source that cannot start is left out with a
// notice; it never fails the whole set-up. `ready_timeout` is the wait for each device's report.
AudioFeedSetup start_audio_feeds(const std::vector<AudioSourceSpec>& sources, std::string_view session_id,
                                 const std::filesystem::path& session_folder,
                                 std::chrono::milliseconds ready_timeout = kAudioDeviceReadyTimeout);

// Ends one feed and its threads. Never fails and never hangs, also when FFmpeg never opened the
// pipe: the pipe is opened for reading without blocking to release a writer waiting in open().
void stop_audio_feed(AudioFeed& feed);

// The warning for a stream error of a running track.
std::string audio_track_stopped_warning(std::string_view label, std::string_view error);

}  // namespace kivo
