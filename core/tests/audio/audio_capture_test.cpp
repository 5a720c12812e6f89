// Sample conversion, the queue's bound, the error slot, device matching, the tone and the paced
// pipe writer.
#include "core/audio/audio_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "core/audio/audio_capture_internal.hpp"
#include "core/base/text.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using Clock = std::chrono::steady_clock;

namespace {

// Runs samples through the device callback and returns what the queue then holds. With one channel
// each sample is a whole frame, and the bound of 1000 is far above the handful passed in, so
// neither trimming nor frame rounding can hide a conversion error.
template <class T>
std::vector<float> convert_all(std::vector<T> samples) {
    SampleQueue queue(1, 1000);
    audio_data_callback(queue, std::span<const T>(samples));
    return queue.take_whole_frames();
}

// An input sample and the exact float it must become. The expected values are compared without
// tolerance, so they have to be what the conversion yields bit for bit, not a nearby decimal.
template <class T>
struct ConversionCase {
    T in;
    float out;
};

template <class T>
void expect_conversions(const std::vector<ConversionCase<T>>& cases, const char* format) {
    std::vector<T> in;
    for (const auto& c : cases) in.push_back(c.in);
    const auto out = convert_all(in);
    // A fatal check, because the loop below indexes the output by the position of the case.
    ASSERT_EQ(out.size(), cases.size()) << format;
    // The unary plus in the failure text promotes 8-bit samples to int, so they print as numbers
    // instead of characters.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(out[i], cases[i].out) << format << " sample " << +cases[i].in;
}

TEST(AudioDataCallbackTest, ConvertsEveryAcceptedFormatToFloat) {
    // Signed formats divide by the magnitude of their minimum: 64 / 128 = 0.5. The minimum lands
    // on -1.0, while the maximum stops one step short of 1.0 at 127 / 128.
    expect_conversions<std::int8_t>({{-128, -1.0f}, {0, 0.0f}, {64, 0.5f}, {127, 127.0f / 128.0f}}, "I8");
    expect_conversions<std::int16_t>(
        {{-32768, -1.0f}, {0, 0.0f}, {16384, 0.5f}, {32767, 32767.0f / 32768.0f}, {1, 1.0f / 32768.0f}}, "I16");
    // The integer becomes a float before scaling: the largest values round up to exactly 1.0.
    expect_conversions<std::int32_t>({{std::numeric_limits<std::int32_t>::min(), -1.0f},
                                      {0, 0.0f},
                                      {1, 1.0f / 2147483648.0f},
                                      {1 << 30, 0.5f},
                                      {std::numeric_limits<std::int32_t>::max(), 1.0f}},
                                     "I32");
    // Unsigned formats have their silence at mid-range, which is subtracted before scaling: (192 -
    // 128) / 128 = 0.5, and 0 becomes -1.0.
    expect_conversions<std::uint8_t>({{0, -1.0f}, {128, 0.0f}, {192, 0.5f}, {255, 127.0f / 128.0f}}, "U8");
    // Same rule with a midpoint of 32768: (49152 - 32768) / 32768 = 0.5.
    expect_conversions<std::uint16_t>({{0, -1.0f}, {32768, 0.0f}, {49152, 0.5f}, {65535, 32767.0f / 32768.0f}}, "U16");
    // Floats pass unclamped.
    expect_conversions<float>({{0.25f, 0.25f}, {1.5f, 1.5f}, {-3.0f, -3.0f}}, "F32");
    // Doubles are only narrowed. 1.0 + 1e-12 is much closer to 1.0 than to the next float, so it
    // rounds to exactly 1.0, and 2.5 shows that there is no clamping here either.
    expect_conversions<double>({{0.1, static_cast<float>(0.1)}, {-1.0, -1.0f}, {2.5, 2.5f}, {1.0 + 1e-12, 1.0f}},
                               "F64");
}

// NaN compares unequal to itself, so it cannot go through the equality check of expect_conversions
// and needs a test of its own.
TEST(AudioDataCallbackTest, FloatSamplesKeepNan) {
    const auto out = convert_all<float>({std::numeric_limits<float>::quiet_NaN()});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::isnan(out[0]));
}

// A format can have a name without being accepted: the 64-bit integers and U32 are named so that
// an error text can mention them, yet the capture path does not take them.
TEST(SampleFormatTest, NamesAndAcceptance) {
    struct Case {
        SampleFormat format;
        const char* name;
        bool accepted;
    };
    for (const Case& c : {Case{SampleFormat::I8, "I8", true}, Case{SampleFormat::I16, "I16", true},
                          Case{SampleFormat::I32, "I32", true}, Case{SampleFormat::I64, "I64", false},
                          Case{SampleFormat::U8, "U8", true}, Case{SampleFormat::U16, "U16", true},
                          Case{SampleFormat::U32, "U32", false}, Case{SampleFormat::U64, "U64", false},
                          Case{SampleFormat::F32, "F32", true}, Case{SampleFormat::F64, "F64", true}}) {
        EXPECT_EQ(sample_format_name(c.format), c.name);
        EXPECT_EQ(sample_format_accepted(c.format), c.accepted) << c.name;
    }
}

// The ALSA constants without a suffix stand for the byte order of the host. On a little-endian
// machine S16 is therefore S16_LE, and the big-endian variant checked below is a different format.
TEST(SampleFormatTest, AlsaFormatsMapToTheCallbackVariants) {
    EXPECT_EQ(sample_format_from_alsa(SND_PCM_FORMAT_S8), SampleFormat::I8);
    EXPECT_EQ(sample_format_from_alsa(SND_PCM_FORMAT_S16), SampleFormat::I16);
    EXPECT_EQ(sample_format_from_alsa(SND_PCM_FORMAT_S32), SampleFormat::I32);
    EXPECT_EQ(sample_format_from_alsa(SND_PCM_FORMAT_U8), SampleFormat::U8);
    EXPECT_EQ(sample_format_from_alsa(SND_PCM_FORMAT_U16), SampleFormat::U16);
    EXPECT_EQ(sample_format_from_alsa(SND_PCM_FORMAT_FLOAT), SampleFormat::F32);
    EXPECT_EQ(sample_format_from_alsa(SND_PCM_FORMAT_FLOAT64), SampleFormat::F64);
    // Other byte orders and packings have no variant.
    EXPECT_EQ(sample_format_from_alsa(SND_PCM_FORMAT_S16_BE), std::nullopt);
    EXPECT_EQ(sample_format_from_alsa(SND_PCM_FORMAT_S24_LE), std::nullopt);
    // U32 exists as a SampleFormat but is not mapped from ALSA, so a device that offers it is
    // handled like one with an unknown packing.
    EXPECT_EQ(sample_format_from_alsa(SND_PCM_FORMAT_U32), std::nullopt);
    // The label is used for error texts. It gives the short name where a SampleFormat exists, even
    // for the unmapped U32, and ALSA's own name for the rest, such as S24_LE.
    EXPECT_EQ(alsa_format_label(SND_PCM_FORMAT_U32), "U32");
    EXPECT_EQ(alsa_format_label(SND_PCM_FORMAT_S16), "I16");
    EXPECT_EQ(alsa_format_label(SND_PCM_FORMAT_S24_LE), "S24_LE");
}

TEST(SampleFormatTest, ChoosesAnAcceptedFormatFirst) {
    // The choice follows a preference among formats, not the order of the list: S16 is picked
    // although S8 and U8 stand before it.
    const std::vector<int> all = {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16, SND_PCM_FORMAT_FLOAT};
    EXPECT_EQ(choose_alsa_format(all), SND_PCM_FORMAT_S16);
    // S24_LE comes first but has no callback variant, so it is passed over for the float format
    // behind it.
    const std::vector<int> float_or_24 = {SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_FLOAT};
    EXPECT_EQ(choose_alsa_format(float_or_24), SND_PCM_FORMAT_FLOAT);
    const std::vector<int> only_f64 = {SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_FLOAT64};
    EXPECT_EQ(choose_alsa_format(only_f64), SND_PCM_FORMAT_FLOAT64);
    // Nothing accepted: the device's own first format, which opening then refuses.
    const std::vector<int> none = {SND_PCM_FORMAT_U32, SND_PCM_FORMAT_S24_LE};
    EXPECT_EQ(choose_alsa_format(none), SND_PCM_FORMAT_U32);
    // With an empty list there is no first format to fall back on, and the result is ALSA's
    // UNKNOWN value.
    EXPECT_EQ(choose_alsa_format(std::vector<int>{}), SND_PCM_FORMAT_UNKNOWN);
}

TEST(AlsaCaptureStreamTest, RefusesAFormatWithoutACallbackVariant) {
    DeviceFormat format{48000, 2, SND_PCM_FORMAT_U32};
    // The format is refused with its own text, not with the general stream error that the next
    // test expects, so the user learns which format was the problem.
    auto stream = AlsaCaptureStream::open("null", format, SampleQueue::for_stream(48000, 2));
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().text(), "Unsupported audio sample format U32.");
}

TEST(AlsaCaptureStreamTest, UnknownDeviceGivesTheStreamText) {
    DeviceFormat format{48000, 2, SND_PCM_FORMAT_S16};
    // No PCM of this name is defined, so the open itself fails. The test pins only the fixed start
    // of the text and leaves the reason after it open.
    auto stream = AlsaCaptureStream::open("kivo_no_such_pcm", format, SampleQueue::for_stream(48000, 2));
    ASSERT_FALSE(stream.ok());
    EXPECT_TRUE(stream.error().text().starts_with("Could not open the audio stream: ")) << stream.error().text();
}

// ---------------------------------------------------------------------------------------------

struct BoundCase {
    const char* name;
    std::uint32_t rate;
    std::uint32_t channels;
    std::size_t before;  // samples already queued
    std::size_t added;
    // Samples left in the queue after the callback, not samples dropped.
    std::size_t expected;
};

// The bound is two seconds of samples, rate * channels * 2. Anything above it is removed from the
// front, rounded up to whole frames. Three over in stereo drops 4, so 192003 becomes 191999. At
// rate 10 with 3 channels the bound is 60: 301 is 241 over, which rounds up to 243, leaving 58.
TEST(SampleQueueTest, BoundRuleDropsWholeOldestFrames) {
    const BoundCase cases[] = {
        {"stereo one over", 48000, 2, 0, 192001, 191999},
        {"mono five over", 48000, 1, 96000, 5, 96000},
        {"stereo three over", 48000, 2, 192000, 3, 191999},
        {"stereo exactly at the bound", 48000, 2, 191000, 1000, 192000},
        {"zero channels counts as one", 100, 0, 200, 7, 200},
        {"a buffer far over the bound, partial frame at its end", 10, 3, 0, 301, 58},
    };
    for (const auto& c : cases) {
        auto queue = SampleQueue::for_stream(c.rate, c.channels);
        EXPECT_GE(queue->channels(), 1u);
        std::vector<float> first(c.before, 0.0f);
        // The first part goes in directly and does not exceed the bound in these cases, so the
        // trimming seen afterwards comes from the callback's samples.
        if (!first.empty()) queue->append(first);
        std::vector<float> second(c.added, 1.0f);
        audio_data_callback(*queue, std::span<const float>(second));
        EXPECT_EQ(queue->size(), c.expected) << c.name;
    }
}

TEST(SampleQueueTest, StereoBoundIsTwoSecondsAndTrimKeepsFrameAlignment) {
    auto queue = SampleQueue::for_stream(48000, 2);
    EXPECT_EQ(queue->bound(), 192000u);
    // Frames of (left = +i, right = -i); after the trim the queue still starts on a left sample.
    std::vector<std::int16_t> samples;
    // 96001 frames are 192002 samples, two over the bound, so exactly one frame must go. The
    // modulo keeps the values within 16 bits, and the + 1 keeps them away from zero so that the
    // sign tells left from right.
    for (int i = 0; i < 96001; ++i) {
        samples.push_back(static_cast<std::int16_t>(i % 30000 + 1));
        samples.push_back(static_cast<std::int16_t>(-(i % 30000 + 1)));
    }
    audio_data_callback(*queue, std::span<const std::int16_t>(samples));
    auto left = queue->take_whole_frames();
    ASSERT_EQ(left.size(), 192000u);
    EXPECT_GT(left[0], 0.0f);
    EXPECT_LT(left[1], 0.0f);
    // Frame 0 carried 1 and frame 1 carries 2, so finding 2 at the front proves that one frame was
    // dropped and no more.
    EXPECT_EQ(left[0], sample_to_f32(std::int16_t{2}));  // frame 0 went
}

TEST(SampleQueueTest, ZeroChannelStreamCountsAsMono) {
    auto queue = SampleQueue::for_stream(48000, 0);
    EXPECT_EQ(queue->channels(), 1u);
    EXPECT_EQ(queue->bound(), 96000u);
}

// 11 samples at 5 channels are two frames and one sample over. The odd sample stays queued for the
// rest of its frame; handing it out would shift the channels of everything after it.
TEST(SampleQueueTest, TakesOnlyWholeFrames) {
    SampleQueue queue(5, 1000);
    std::vector<float> samples(11, 0.5f);
    queue.append(samples);
    EXPECT_EQ(queue.take_whole_frames().size(), 10u);
    EXPECT_EQ(queue.size(), 1u);
}

// The slot holds one error. While it is full, later reports are discarded, so the first cause is
// not overwritten by its consequences. Taking the error empties the slot, and the next report is
// stored again.
TEST(AudioErrorCallbackTest, KeepsTheFirstErrorUntilTaken) {
    SampleQueue queue(2, 100);
    EXPECT_EQ(queue.take_error(), std::nullopt);
    audio_error_callback(queue, AudioStreamError{AudioStreamError::Kind::DeviceNotAvailable, {}});
    audio_error_callback(queue, AudioStreamError{AudioStreamError::Kind::BackendSpecific, "second"});
    EXPECT_EQ(queue.take_error(), "The requested device is no longer available. For example, it has been unplugged.");
    EXPECT_EQ(queue.take_error(), std::nullopt);
    audio_error_callback(queue, AudioStreamError{AudioStreamError::Kind::BackendSpecific, "Input/output error"});
    EXPECT_EQ(queue.take_error(), "A backend-specific error has occurred: Input/output error");
}

// ---------------------------------------------------------------------------------------------

TEST(FindInputDeviceTest, ExactNameThenCaseInsensitiveContainment) {
    const std::vector<AudioDevice> devices = {
        {"default", {}},       {"hw:CARD=Mic2", {}},    {"Mic", {}},
        {"Kivo Loopback", {}}, {"kivo loopback 2", {}}, {"Ünïcode Gerät", {}},
    };
    struct Case {
        const char* wanted;
        std::optional<std::string> found;
    };
    // Only an exact match, case included, takes precedence. For "mic" the entry "Mic" differs in
    // case and so counts as a mere containing name, which lets the earlier "hw:CARD=Mic2" win.
    for (const Case& c : {Case{"Mic", "Mic"},                 // exact beats an earlier containing name
                          Case{"mic", "hw:CARD=Mic2"},        // no exact match: first containing one
                          Case{"LOOPBACK", "Kivo Loopback"},  // two containing: the first in hint order
                          Case{"kivo loopback 2", "kivo loopback 2"},
                          Case{"ÜNÏCODE", "Ünïcode Gerät"},  // Unicode lower case, not only ASCII
                          Case{"", "default"},               // empty: the first device
                          Case{"absent", std::nullopt}}) {
        auto found = find_input_device(devices, c.wanted);
        if (c.found) {
            ASSERT_TRUE(found.has_value()) << c.wanted;
            EXPECT_EQ(found->name, *c.found) << c.wanted;
        } else {
            EXPECT_FALSE(found.has_value()) << c.wanted;
        }
    }
    // An empty name means the first device, but with no devices there is nothing to return.
    EXPECT_FALSE(find_input_device({}, "").has_value());
}

TEST(FindInputDeviceTest, UnicodeLowerCase) {
    EXPECT_EQ(unicode_lower("ABC äÖ ÉÈ Σ"), "abc äö éè σ");
    // The literal is split because a hex escape takes in all hex digits that follow, and A is one
    // of them.
    EXPECT_EQ(unicode_lower("\xff"
                            "A"),
              "\xff"
              "a");  // invalid bytes are kept
}

// Capital I with dot above lowers to "i" and a combining dot above, as in the settings' names.
TEST(FindInputDeviceTest, DottedCapitalILowersWithItsDot) {
    const std::vector<AudioDevice> devices = {{"hw:Istanbul", std::nullopt}, {"hw:\xC4\xB0stanbul", std::nullopt}};
    const auto dotted = find_input_device(devices, "i\xCC\x87stanbul");
    ASSERT_TRUE(dotted.has_value());
    EXPECT_EQ(dotted->name, "hw:\xC4\xB0stanbul");
    const auto plain = find_input_device(devices, "istanbul");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->name, "hw:Istanbul");
}

// ---------------------------------------------------------------------------------------------

TEST(ToneTest, SineOfAFifthAtFortyEightKilohertz) {
    EXPECT_EQ(tone_sample(0, 440.0f), 0.0f);
    // The tolerance is needed because the reference formula rounds in float at each step and need
    // not agree with tone_sample to the last bit.
    for (std::uint64_t n : {1u, 7u, 109u, 480u, 47999u}) {
        const float expected =
            std::sin(static_cast<float>(n) * 2.0f * std::numbers::pi_v<float> * 440.0f / 48000.0f) * 0.2f;
        EXPECT_NEAR(tone_sample(n, 440.0f), expected, 2e-6f) << n;
    }
    // The tone stays the same sine after hours, where a float frame counter would have lost it.
    for (std::uint64_t n : {13u, 1234u}) {
        // Five hours are a whole number of seconds and so a whole number of 440 Hz cycles, which
        // makes the two samples equal in theory. At 864,000,000 frames neighbouring floats are 64
        // apart, so an offset of 13 would vanish in a float counter.
        EXPECT_NEAR(tone_sample(n + 48000ull * 3600 * 5, 440.0f), tone_sample(n, 440.0f), 1e-6f);
    }
}

// The loop runs on its own thread and shares the queue with the test. Joining before the queue is
// read means no append can still be under way, and the fatal size check keeps the comparison loop
// from passing on an empty result.
TEST(ToneTest, LoopAppendsTheSameValueOnBothChannelsUntilStopped) {
    auto queue = std::make_shared<SampleQueue>(kToneChannels, kToneQueueBound);
    auto [tx, rx] = make_channel<AudioStop>();
    std::thread t(tone_source_loop, std::move(rx), queue, 660.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    tx.send(AudioStop{});
    t.join();
    const auto samples = queue->take_whole_frames();
    ASSERT_GE(samples.size(), 2u);
    ASSERT_EQ(samples.size() % 2, 0u);
    for (std::size_t f = 0; f < samples.size() / 2; ++f) {
        ASSERT_EQ(samples[2 * f], samples[2 * f + 1]) << f;
        // Exact equality with the frame index shows that the loop counts from 0, skips no frame
        // between its appends and had nothing trimmed from the front of the queue.
        ASSERT_EQ(samples[2 * f], tone_sample(f, 660.0f)) << f;
    }
}

// A closed channel has to count as a stop even though no AudioStop was sent. The check is the
// join: it would hang if the loop went on.
TEST(ToneTest, ClosingTheStopChannelEndsTheLoop) {
    auto queue = std::make_shared<SampleQueue>(kToneChannels, kToneQueueBound);
    auto [tx, rx] = make_channel<AudioStop>();
    std::thread t(tone_source_loop, std::move(rx), queue, 440.0f);
    tx.close();
    t.join();
    SUCCEED();
}

// ---------------------------------------------------------------------------------------------

TEST(AudioPaceTest, RoundsAt44100Hz) {
    // R/4 = 11025, R/10 = 4410, R*6/100 = 2646, R*3/100 = 1323.
    struct Case {
        const char* name;
        // Frames written so far, frames the clock calls for, and frames just taken from the queue.
        // The position after the round is written + taken - drop + silence.
        std::uint64_t written, target, taken;
        AudioPaceStep expected;
    };
    // Being behind by more than R*6/100 pads until R*3/100 remains: 2647 - 1323 = 1324. Being
    // ahead by more than R/4 drops down to R/10: 11026 - 4410 = 6616. What is already written
    // cannot be taken back, so with 50000 written, a target of 10000 and 100 taken, the wanted
    // drop of 35690 is capped at 100.
    const Case cases[] = {
        {"in step", 1000, 2000, 500, {0, 0, 1500}},
        {"nothing delivered, 100 ms behind", 0, 4410, 0, {0, 3087, 3087}},
        {"exactly 60 ms behind stays", 0, 2646, 0, {0, 0, 0}},
        {"one frame more than 60 ms behind pads", 0, 2647, 0, {0, 1324, 1324}},
        {"exactly 250 ms ahead stays", 0, 0, 11025, {0, 0, 11025}},
        {"one frame more than 250 ms ahead trims to 100 ms", 0, 0, 11026, {6616, 0, 4410}},
        {"a second at once", 44100, 44100, 44100, {39690, 0, 48510}},
        {"drop never exceeds the batch", 50000, 10000, 100, {100, 0, 50000}},
        {"behind even after a small batch", 0, 10000, 100, {0, 8577, 8677}},
    };
    for (const auto& c : cases) {
        const auto step = pace_audio_round(c.written, c.target, c.taken, 44100);
        EXPECT_EQ(step.drop, c.expected.drop) << c.name;
        EXPECT_EQ(step.silence, c.expected.silence) << c.name;
        EXPECT_EQ(step.written, c.expected.written) << c.name;
    }
}

// A test reader of a pipe that a writer thread feeds.
struct PipeReader {
    int fd = -1;
    std::vector<unsigned char> bytes;
    // Taken once the open has returned, which is when both ends of the pipe are there. The tests
    // measure the writer's pace from this moment.
    Clock::time_point opened;

    explicit PipeReader(const std::filesystem::path& path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
        opened = Clock::now();
    }
    ~PipeReader() {
        if (fd >= 0) ::close(fd);
    }
    // Reads what arrives until `until`.
    void read_until(Clock::time_point until) {
        unsigned char buf[65536];
        while (Clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // The timeout is kept at 0 or above because poll waits without limit on a negative
            // one. A timeout or an interrupted call goes back to the loop condition, which checks
            // the deadline.
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            // Zero means that the writer has closed its end; errors end the reading too.
            if (n <= 0) break;
            bytes.insert(bytes.end(), buf, buf + n);
        }
    }
    std::vector<float> floats() const {
        // The division drops a trailing partial float, as a read may end in the middle of a
        // sample.
        std::vector<float> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }
};

// Runs audio_writer_loop on a real FIFO. The members depend on their order: the pipe path is built
// from dir, and dir must outlive the writer, which holds because the destructor body joins the
// thread before any member is destroyed.
struct WriterFixture {
    kivo::testing::TempDir dir{"kivo-audio-writer"};
    std::filesystem::path pipe = dir / "kivo-test-0.pcm";
    std::shared_ptr<SampleQueue> queue = SampleQueue::for_stream(48000, 2);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread writer;

    WriterFixture() {
        EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        writer = std::thread(audio_writer_loop, pipe, queue, stop, 48000u, std::uint16_t{2});
    }
    // The flag is set before the pipe is opened, so a writer that wakes from its wait finds the
    // stop already there. The descriptor stays open until the join, and the join needs a joinable
    // thread, so a test that joins the writer itself must put another thread in its place.
    ~WriterFixture() {
        stop->store(true);
        // Releases the writer if it still waits for a reader.
        int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        writer.join();
        if (fd >= 0) ::close(fd);
    }
};

// 48000 frames of two 4-byte floats, 384000 bytes per second.
constexpr double kBytesPerSecond = 48000.0 * 2 * 4;

// Nothing is ever queued here, so all bytes that arrive are the writer's padding, and their number
// shows how closely it follows the clock.
TEST(AudioWriterTest, SilentSourceIsPaddedToTheClock) {
    WriterFixture f;
    PipeReader reader(f.pipe);
    ASSERT_GE(reader.fd, 0);
    reader.read_until(reader.opened + std::chrono::seconds(2));
    const double elapsed = std::chrono::duration<double>(Clock::now() - reader.opened).count();
    const double expected = elapsed * kBytesPerSecond;
    // Never ahead of the clock; behind by the writer's 30-60 ms plus scheduling slack.
    EXPECT_LE(static_cast<double>(reader.bytes.size()), expected + 0.01 * kBytesPerSecond);
    EXPECT_GE(static_cast<double>(reader.bytes.size()), expected - 0.2 * kBytesPerSecond);
    EXPECT_EQ(reader.bytes.size() % 8, 0u);  // whole stereo frames of 32-bit floats
    for (float v : reader.floats()) ASSERT_EQ(v, 0.0f);
}

// The burst is 96000 samples, below the queue's bound of 192000, so the queue keeps it whole and
// the loss seen here comes from the writer's pacing.
TEST(AudioWriterTest, BurstIsTrimmedToTheNewestAudio) {
    WriterFixture f;
    PipeReader reader(f.pipe);
    ASSERT_GE(reader.fd, 0);
    // Lets the writer settle into padding first, so the burst meets a stream that is already in
    // step.
    reader.read_until(reader.opened + std::chrono::milliseconds(300));
    // One second at once, frame i carrying (i + 1) / 48000 on both channels.
    std::vector<float> burst;
    // The values start above zero, which tells them from padding, rise strictly, which exposes
    // reordering, and end at exactly 1.0, which identifies the newest frame.
    for (int i = 0; i < 48000; ++i) {
        const float v = static_cast<float>(i + 1) / 48000.0f;
        burst.push_back(v);
        burst.push_back(v);
    }
    f.queue->append(burst);
    reader.read_until(reader.opened + std::chrono::milliseconds(800));
    const double elapsed = std::chrono::duration<double>(Clock::now() - reader.opened).count();
    const auto values = reader.floats();

    // At most about 250 ms ahead of the clock, far from the whole second.
    EXPECT_LE(static_cast<double>(reader.bytes.size()), (elapsed + 0.26) * kBytesPerSecond);
    std::vector<float> kept;
    for (float v : values)
        if (v != 0.0f) kept.push_back(v);
    ASSERT_FALSE(kept.empty());
    // Trimming aims at 100 ms ahead, about 4800 frames plus what the writer was behind, so half a
    // second is a generous limit.
    EXPECT_LT(kept.size() / 2, 24000u);
    // The oldest part of the burst went, the newest frame stayed, order kept.
    EXPECT_GT(kept.front(), 0.5f);
    EXPECT_EQ(kept.back(), 1.0f);
    // Steps by two to compare one channel with itself, since both samples of a frame are equal.
    for (std::size_t i = 2; i < kept.size(); i += 2) ASSERT_GT(kept[i], kept[i - 2]);
}

TEST(AudioWriterTest, ReaderGoingAwayEndsTheWriterWithoutASignal) {
    WriterFixture f;
    {
        // The inner scope closes the read end when the reader is destroyed, leaving the pipe
        // without a reader while the writer still runs.
        PipeReader reader(f.pipe);
        ASSERT_GE(reader.fd, 0);
        reader.read_until(reader.opened + std::chrono::milliseconds(100));
    }
    // The write now fails (the broken-pipe signal must not end the process); the writer ends by
    // itself, before any stop.
    f.writer.join();
    // The fixture's destructor joins the writer again, and joining a thread that is no longer
    // joinable throws, which would end the program from a destructor. An empty thread gives it
    // something to join.
    f.writer = std::thread([] {});
    SUCCEED();
}

TEST(AudioWriterTest, StopWhileWaitingForAReaderEndsAfterRelease) {
    WriterFixture f;
    // Gives the writer time to reach its blocking open, the state this test is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.stop->store(true);
    // Setting the flag does not wake a thread blocked in open; a reader does. With O_NONBLOCK this
    // open returns at once whether or not the writer is there yet.
    int fd = ::open(f.pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    f.writer.join();
    ::close(fd);
    f.writer = std::thread([] {});
}

}  // namespace
