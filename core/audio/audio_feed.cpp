/*
 * Turns each wanted sound source into a running feed: a source thread fills a sample queue, and a
 * writer thread drains that queue into a named pipe. The set-up goes source by source, starting
 * the source thread first, then creating the pipe, then starting the writer; a failure at one step
 * undoes the earlier ones and leaves a notice. The two threads share the queue, while the stop
 * channel ends the source and the atomic flag ends the writer. A feed ends either by a stop that
 * joins its threads or by a release that detaches them.
 */
#include "core/audio/audio_feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/audio/audio_feed_internal.hpp"
#include "core/base/error.hpp"
#include "core/base/process.hpp"

namespace kivo {

namespace {

// Signals both threads and detaches them without joining, so it cannot block a destructor. The
// threads were given their own shared pointers to the queue and flag, so these outlive the feed.
// An empty or moved-from feed passes through unharmed.
void release_feed(AudioFeed& feed) {
    if (feed.stop) feed.stop->store(true);
    feed.stop_channel.reset();
    for (auto& t : feed.threads)
        if (t.joinable()) t.detach();
    feed.threads.clear();
}

// The variable set to "0" counts as not set.
bool audio_devices_disabled() {
    const char* value = std::getenv("KIVO_NO_AUDIO_DEVICES");
    return value && std::string_view(value) != "0";
}

// Lets a source thread go that started but whose feed is off: closing its stop channel ends it.
void abandon_source(Sender<AudioStop>& stop_channel, std::thread& thread) {
    stop_channel.close();
    if (thread.joinable()) thread.detach();
}

}  // namespace

AudioFeed& AudioFeed::operator=(AudioFeed&& other) noexcept {
    if (this != &other) {
        // The old threads must be let go first: replacing a vector that still holds joinable
        // threads would end the process.
        release_feed(*this);
        label = std::move(other.label);
        pipe_path = std::move(other.pipe_path);
        stop_channel = std::move(other.stop_channel);
        // A moved-from optional still counts as filled, so it is emptied by hand; the same care is
        // taken with the thread list below.
        other.stop_channel.reset();
        stop = std::move(other.stop);
        queue = std::move(other.queue);
        sample_rate = other.sample_rate;
        channels = other.channels;
        threads = std::move(other.threads);
        other.threads.clear();
    }
    return *this;
}

AudioFeed::~AudioFeed() { release_feed(*this); }

// The number is the place in the wanted list, not among the started feeds: if source 0 is off, the
// first feed still ends in "-1".
std::string audio_pipe_base_name(std::string_view session_id, std::size_t n) {
    return fmt::format("kivo-{}-{}", session_id, n);
}

namespace {

// The "is off" reason when the system refused a thread (EAGAIN: too many threads or processes).
std::string thread_failure(const std::system_error& error) {
    return fmt::format("Could not start the audio thread: {}", IoError::from_errno(error.code().value()).description());
}

}  // namespace

AudioFeedSetup start_audio_feeds(const std::vector<AudioSourceSpec>& sources, std::string_view session_id,
                                 const std::filesystem::path& session_folder, std::chrono::milliseconds ready_timeout) {
    AudioFeedSetup setup;
    for (std::size_t n = 0; n < sources.size(); ++n) {
        const AudioSourceSpec& source = sources[n];
        auto off = [&](std::string_view reason) {
            setup.notices.push_back(fmt::format("{} is off: {}", source.label, reason));
        };
        const std::string base = audio_pipe_base_name(session_id, n);
        const auto* tone = std::get_if<AudioSourceKind::Tone>(&source.kind.value);

        // A tone needs no device, so it still runs when devices are disabled.
        if (!tone && audio_devices_disabled()) {
            off("no audio device could be opened (KIVO_NO_AUDIO_DEVICES)");
            continue;
        }
        auto stop = std::make_shared<std::atomic<bool>>(false);
        if (std::holds_alternative<AudioSourceKind::AppMix>(source.kind.value)) {
            off("Choosing apps to record is only available on Windows.");
            continue;
        }

        std::shared_ptr<SampleQueue> queue;
        std::uint32_t sample_rate = 0;
        std::uint16_t channels = 0;
        Sender<AudioStop> stop_channel;
        std::thread source_thread;
        if (tone) {
            queue = std::make_shared<SampleQueue>(kToneChannels, kToneQueueBound);
            auto [tx, rx] = make_channel<AudioStop>();
            stop_channel = std::move(tx);
            try {
                source_thread = std::thread(tone_source_loop, std::move(rx), queue, tone->frequency);
            } catch (const std::system_error& error) {
                // Neither a thread nor a pipe exists yet, so there is nothing to undo.
                off(thread_failure(error));
                continue;
            }
            sample_rate = kToneSampleRate;
            channels = kToneChannels;
        } else {
            auto [ready_tx, ready_rx] = make_channel<AudioDeviceReport>();
            auto [tx, rx] = make_channel<AudioStop>();
            stop_channel = std::move(tx);
            try {
                source_thread = std::thread(audio_capture_thread, std::move(ready_tx), std::move(rx), source.kind);
            } catch (const std::system_error& error) {
                off(thread_failure(error));
                continue;
            }
            std::optional<AudioDeviceReport> report;
            // Devices are waited for one after another, each with a fresh deadline: two that stay
            // silent at the default 10 seconds hold the set-up for about 20.
            const auto status = ready_rx.recv_until(std::chrono::steady_clock::now() + ready_timeout, &report);
            if (status != RecvStatus::Message || !report) {
                // Detached rather than joined, because the thread may still be stuck opening its
                // device.
                abandon_source(stop_channel, source_thread);
                off("The audio device did not respond.");
                continue;
            }
            if (auto* error = std::get_if<std::string>(&*report)) {
                abandon_source(stop_channel, source_thread);
                off(*error);
                continue;
            }
            auto& format = std::get<OpenedAudioFormat>(*report);
            queue = std::move(format.queue);
            sample_rate = format.sample_rate;
            channels = format.channels;
        }

        const std::filesystem::path pipe_path = session_folder / (base + ".pcm");
        std::string pipe_error;
        // c_str() would end at the NUL and the pipe would be made under a shortened path.
        if (pipe_path.native().find('\0') != std::string::npos) {
            pipe_error = "FIFO path contains NUL";
        } else if (::mkfifo(pipe_path.c_str(), 0600) != 0) {
            pipe_error = IoError::from_errno(errno).description();
        }
        if (!pipe_error.empty()) {
            abandon_source(stop_channel, source_thread);
            off(fmt::format("Could not create the audio pipe: {}", pipe_error));
            continue;
        }

        AudioFeed feed;
        feed.label = source.label;
        feed.pipe_path = pipe_path;
        feed.stop_channel = std::move(stop_channel);
        feed.stop = stop;
        feed.queue = queue;
        feed.sample_rate = sample_rate;
        feed.channels = channels;
        std::thread writer;
        try {
            writer = std::thread(audio_writer_loop, pipe_path, queue, stop, sample_rate, channels);
        } catch (const std::system_error& error) {
            // The sender has already moved into the feed, so it is closed from there. The source
            // thread must be detached before it goes out of scope still joinable.
            abandon_source(*feed.stop_channel, source_thread);
            std::error_code ignored;
            std::filesystem::remove(pipe_path, ignored);
            off(thread_failure(error));
            continue;
        }
        feed.threads.push_back(std::move(source_thread));
        feed.threads.push_back(std::move(writer));
        setup.feeds.push_back(std::move(feed));
    }
    return setup;
}

// The flag is set before the pipe is opened for reading, because the writer checks it as soon as
// its own open() returns and then leaves without writing.
void stop_audio_feed(AudioFeed& feed) {
    if (feed.stop) feed.stop->store(true);
    if (feed.stop_channel) {
        feed.stop_channel->send(AudioStop{});
        feed.stop_channel->close();
        feed.stop_channel.reset();
    }
    // A reader that opens without blocking releases a writer still waiting in open() for FFmpeg.
    // It stays open until the writer has ended, so a writer that reaches open() only now does not
    // block either.
    UniqueFd reader;
    if (!feed.pipe_path.empty()) reader.reset(::open(feed.pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    for (auto& t : feed.threads)
        if (t.joinable()) t.join();
    feed.threads.clear();
    reader.reset();
    // Without a queue, the error report skips this feed from now on.
    feed.queue.reset();
}

// The track can go on because the writer pads with silence once it falls behind: at 48000 Hz, more
// than 2880 frames behind is padded up to 1440 behind.
std::string audio_track_stopped_warning(std::string_view label, std::string_view error) {
    return fmt::format("{} stopped ({}); the track continues silent. Video is not affected.", label, error);
}

void report_audio_feed_errors(const std::vector<AudioFeed>& feeds, const std::function<void(std::string)>& warn) {
    for (const auto& feed : feeds) {
        if (!feed.queue) continue;
        // Taking the error empties the slot, so one error gives one warning however often this
        // runs.
        if (auto error = feed.queue->take_error()) warn(audio_track_stopped_warning(feed.label, *error));
    }
}

}  // namespace kivo
