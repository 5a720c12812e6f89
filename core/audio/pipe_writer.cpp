// The paced writer of a source's samples into its named pipe.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/audio/audio_capture.hpp"
#include "core/audio/audio_capture_internal.hpp"
#include "core/base/process.hpp"

namespace kivo {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pipe writer

AudioPaceStep pace_audio_round(std::uint64_t written, std::uint64_t target, std::uint64_t taken,
                               std::uint32_t sample_rate) {
    const std::uint64_t r = sample_rate;
    AudioPaceStep step;
    const std::uint64_t ahead = written + taken > target ? written + taken - target : 0;
    if (ahead > r / 4) step.drop = std::min(ahead - r / 10, taken);
    written += taken - step.drop;
    if (written + r * 6 / 100 < target) {
        step.silence = target - r * 3 / 100 - written;
        written = target - r * 3 / 100;
    }
    step.written = written;
    return step;
}

namespace {

enum class WriteOutcome { Done, Failed, Stopped };

// Writes all bytes to a non-blocking pipe; while the pipe is full it waits in short slices and
// gives up once the stop flag is set, so a reader that stopped reading cannot hold the writer.
WriteOutcome write_all(int fd, const unsigned char* data, std::size_t size, const std::atomic<bool>& stop) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stop.load()) return WriteOutcome::Stopped;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        return WriteOutcome::Failed;
    }
    return WriteOutcome::Done;
}

}  // namespace

void audio_writer_loop(std::filesystem::path pipe_path, std::shared_ptr<SampleQueue> queue,
                       std::shared_ptr<std::atomic<bool>> stop, std::uint32_t sample_rate, std::uint16_t channels) {
    // A reader that goes away must give this thread a write error, not end the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    if (stop->load()) return;
    int raw = -1;
    do {
        // Blocks until the pipe has a reader: FFmpeg, or the stop that opens it to release us.
        raw = ::open(pipe_path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return;
    UniqueFd fd(raw);
    if (stop->load()) return;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);

    const std::uint32_t c = std::max<std::uint32_t>(queue->channels(), 1);
    (void)channels;  // the queue's channel count is the one its samples are interleaved with
    const std::uint32_t r = std::max<std::uint32_t>(sample_rate, 1);
    // Audio captured before FFmpeg started reading would only put the track behind.
    queue->clear();
    const auto start = Clock::now();
    std::uint64_t written = 0;
    std::vector<unsigned char> bytes;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto target = static_cast<std::uint64_t>(std::floor(elapsed * r));
        std::vector<float> samples = queue->take_whole_frames();
        const std::uint64_t taken = samples.size() / c;
        const AudioPaceStep step = pace_audio_round(written, target, taken, r);
        if (step.drop > 0) samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(step.drop * c));
        if (step.silence > 0) samples.resize(samples.size() + static_cast<std::size_t>(step.silence * c), 0.0f);
        written = step.written;

        if (!samples.empty()) {
            bytes.resize(samples.size() * sizeof(float));
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(bytes.data(), samples.data(), bytes.size());
            } else {
                for (std::size_t i = 0; i < samples.size(); ++i) {
                    const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
                    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
                }
            }
            if (write_all(fd.get(), bytes.data(), bytes.size(), *stop) != WriteOutcome::Done) return;
        }
        if (stop->load()) return;
    }
}

}  // namespace kivo
