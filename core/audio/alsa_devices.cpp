// ALSA devices: the PCM devices of the name hints that open (each probed in a process of its own
// that can be given up on), finding the one asked for, and the format a device opens with by
// default.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/audio/alsa_internal.hpp"
#include "core/audio/audio_capture.hpp"
#include "core/audio/audio_capture_internal.hpp"
#include "core/base/child_call.hpp"
#include "core/base/probe_pool.hpp"
#include "core/base/text.hpp"

namespace kivo {

// ---------------------------------------------------------------------------------------------
// ALSA helpers

namespace {

// ALSA prints its complaints to stderr by default; they go to the debug log instead (never from a
// probe process: the log's lock may have been held by another thread at the fork).
void alsa_error_handler(const char* file, int line, const char* function, int err, const char* format, ...) {
    if (in_child_call()) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    spdlog::debug("ALSA {}:{} {}: {}{}{}", file ? file : "?", line, function ? function : "?", text, err ? ": " : "",
                  err ? snd_strerror(err) : "");
}

// Holds the fork gate for an in-process ALSA call. A thread stuck inside ALSA with the gate held
// delays the others by half a second each, never for good. A probe process never takes it (it
// may have been forked while its parent held it).
class GateHold {
public:
    GateHold() {
        if (in_child_call()) return;
        lock_ = std::unique_lock(alsa_fork_gate(), std::defer_lock);
        (void)lock_.try_lock_for(std::chrono::milliseconds(500));
    }

private:
    std::unique_lock<std::timed_mutex> lock_;
};

snd_pcm_stream_t alsa_stream(AudioDirection direction) {
    return direction == AudioDirection::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

}  // namespace

void install_alsa_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(alsa_error_handler); });
}

std::string alsa_text(int err) { return snd_strerror(err); }

Result<PcmHandle> open_pcm(const std::string& device, snd_pcm_stream_t stream) {
    install_alsa_error_handler();
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so that a device held by another program answers "busy" instead of waiting.
    int err = 0;
    {
        GateHold hold;
        err = snd_pcm_open(&pcm, device.c_str(), stream, SND_PCM_NONBLOCK);
    }
    if (err < 0) return AppError::device(alsa_text(err));
    return PcmHandle(pcm);
}

std::optional<SampleFormat> sample_format_from_alsa(int alsa_format) {
    switch (static_cast<snd_pcm_format_t>(alsa_format)) {
        case SND_PCM_FORMAT_S8: return SampleFormat::I8;
        case SND_PCM_FORMAT_S16: return SampleFormat::I16;
        case SND_PCM_FORMAT_S32: return SampleFormat::I32;
        case SND_PCM_FORMAT_U8: return SampleFormat::U8;
        case SND_PCM_FORMAT_U16: return SampleFormat::U16;
        case SND_PCM_FORMAT_FLOAT: return SampleFormat::F32;
        case SND_PCM_FORMAT_FLOAT64: return SampleFormat::F64;
        default: return std::nullopt;
    }
}

std::string alsa_format_label(int alsa_format) {
    if (auto f = sample_format_from_alsa(alsa_format)) return std::string(sample_format_name(*f));
    if (alsa_format == SND_PCM_FORMAT_U32) return std::string(sample_format_name(SampleFormat::U32));
    const char* name = snd_pcm_format_name(static_cast<snd_pcm_format_t>(alsa_format));
    return name ? name : fmt::format("{}", alsa_format);
}

int choose_alsa_format(std::span<const int> supported) {
    // Sixteen bits first: what most hardware delivers natively, so no conversion plugin is needed.
    static constexpr snd_pcm_format_t preference[] = {
        SND_PCM_FORMAT_S16, SND_PCM_FORMAT_S32, SND_PCM_FORMAT_FLOAT,   SND_PCM_FORMAT_U8,
        SND_PCM_FORMAT_S8,  SND_PCM_FORMAT_U16, SND_PCM_FORMAT_FLOAT64,
    };
    for (snd_pcm_format_t f : preference)
        if (std::find(supported.begin(), supported.end(), static_cast<int>(f)) != supported.end()) return f;
    return supported.empty() ? SND_PCM_FORMAT_UNKNOWN : supported.front();
}

Result<DeviceFormat> read_default_format(const std::string& device, AudioDirection direction) {
    KIVO_ASSIGN_OR_RETURN(PcmHandle pcm, open_pcm(device, alsa_stream(direction)));
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm.get(), hw);
    if (err < 0) return AppError::device(alsa_text(err));

    std::vector<int> formats;
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f)
        if (snd_pcm_hw_params_test_format(pcm.get(), hw, static_cast<snd_pcm_format_t>(f)) == 0) formats.push_back(f);
    if (formats.empty()) return AppError::device("the device offers no sample format");

    unsigned int rate_min = 0, rate_max = 0;
    int dir = 0;
    if ((err = snd_pcm_hw_params_get_rate_min(hw, &rate_min, &dir)) < 0) return AppError::device(alsa_text(err));
    if ((err = snd_pcm_hw_params_get_rate_max(hw, &rate_max, &dir)) < 0) return AppError::device(alsa_text(err));
    unsigned int rate = 0;
    if (rate_min <= 48000 && 48000 <= rate_max) {
        rate = 48000;
    } else if (rate_min <= 44100 && 44100 <= rate_max) {
        rate = 44100;
    } else {
        rate = 48000;
        dir = 0;
        if ((err = snd_pcm_hw_params_set_rate_near(pcm.get(), hw, &rate, &dir)) < 0)
            return AppError::device(alsa_text(err));
    }
    if (rate == 0) return AppError::device("the device reports a sample rate of 0");

    unsigned int ch_min = 0, ch_max = 0;
    if ((err = snd_pcm_hw_params_get_channels_min(hw, &ch_min)) < 0) return AppError::device(alsa_text(err));
    if ((err = snd_pcm_hw_params_get_channels_max(hw, &ch_max)) < 0) return AppError::device(alsa_text(err));
    const unsigned int channels = std::clamp(2u, std::max(ch_min, 1u), std::max({ch_max, ch_min, 1u}));

    DeviceFormat format;
    format.sample_rate = rate;
    format.channels = static_cast<std::uint16_t>(std::min(channels, 65535u));
    format.alsa_format = choose_alsa_format(formats);
    return format;
}

// ---------------------------------------------------------------------------------------------
// Devices
//
// Opening a device can block for good inside ALSA or a plugin (the JACK plugin waits for ever on
// a lock left by a killed JACK client, also with SND_PCM_NONBLOCK; the file plugin waits for a
// reader of its named pipe). So no listing or capture start opens a device in this process before
// a probe process has opened it within kAudioDeviceAnswerLimit: the listing forks one process
// that reads the hints and forks one probe per device and direction (it has one thread, so those
// forks are safe), and a capture start reads the format in a probe process first. A probe that
// does not answer in time is left out, and killed only once it is seen waiting: the JACK plugin's
// lock is left behind exactly by a client killed while it opens (see probe_pool.hpp), so a
// probe slowed by a busy machine is never the one that leaves it.

namespace {

// Probes running at once in a listing process, each with its own limit: enough for every device
// of a machine at once, so that the listing takes one device limit however many are slow.
constexpr std::size_t kProbesAtOnce = 128;
// The listing process's own limit: its hints, then the probes. Generous, since a busy machine
// slows the hints and every probe's start alike; only a listing that hangs as a whole reaches it.
constexpr auto kListingLimit = kAudioDeviceAnswerLimit * 5;

struct Hint {
    std::string name;
    std::string description;
};

// ALSA's PCM hints of all cards, in their order, without nameless hints and the device "null".
Result<std::vector<Hint>> read_hints() {
    install_alsa_error_handler();
    void** hints = nullptr;
    const int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return AppError::device(alsa_text(err));
    std::vector<Hint> out;
    for (void** h = hints; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* desc = snd_device_name_get_hint(*h, "DESC");
        if (name && std::strcmp(name, "null") != 0) out.push_back(Hint{name, desc ? desc : ""});
        std::free(name);
        std::free(desc);
    }
    snd_device_name_free_hint(hints);
    return out;
}

// Whether the device opens in the direction and offers at least one configuration.
bool opens_with_configuration(const std::string& name, snd_pcm_stream_t stream) {
    auto pcm = open_pcm(name, stream);
    if (!pcm) return false;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    return snd_pcm_hw_params_any(pcm->get(), hw) >= 0;
}

// What a probe found, as the listing process writes it.
enum class Answer : char { Opens = 'y', Refuses = 'n', Silent = 's', NotAsked = '-' };

// The listing process's answer: "E" and ALSA's text, or "L" and per hint its answers for capture
// and playback, its name and its description, each text ended by a NUL byte.
// With `containing`, only the hints whose lower-cased name contains it are probed.
std::string listing_answer(bool capture, bool playback, const std::optional<std::string>& containing, bool may_fork) {
    auto hints = read_hints();
    if (!hints) return "E" + hints.error().text();
    std::vector<Answer> answers(hints->size() * 2, Answer::NotAsked);
    std::vector<std::function<std::string()>> jobs;
    std::vector<std::size_t> slots;  // per job, its place in `answers`
    const std::string needle = containing ? unicode_lower(*containing) : std::string();
    for (std::size_t i = 0; i < hints->size(); ++i) {
        if (containing && unicode_lower((*hints)[i].name).find(needle) == std::string::npos) continue;
        const std::string& name = (*hints)[i].name;
        for (const bool for_capture : {true, false}) {
            if (for_capture ? !capture : !playback) continue;
            const snd_pcm_stream_t stream = for_capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
            jobs.push_back([&name, stream] { return std::string(opens_with_configuration(name, stream) ? "y" : "n"); });
            slots.push_back(2 * i + (for_capture ? 0 : 1));
        }
    }
    const auto outcomes = run_probes(jobs, {kAudioDeviceAnswerLimit, kProbesAtOnce}, may_fork);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const ProbeOutcome& o = outcomes[j];
        answers[slots[j]] = o.end == ProbeOutcome::End::Silent                        ? Answer::Silent
                            : o.end == ProbeOutcome::End::Answered && o.answer == "y" ? Answer::Opens
                                                                                      : Answer::Refuses;
    }
    std::string out = "L";
    for (std::size_t i = 0; i < hints->size(); ++i) {
        out += static_cast<char>(answers[2 * i]);
        out += static_cast<char>(answers[2 * i + 1]);
        out += (*hints)[i].name;
        out += '\0';
        out += (*hints)[i].description;
        out += '\0';
    }
    return out;
}

struct ListedDevice {
    AudioDevice device;
    Answer capture = Answer::NotAsked;
    Answer playback = Answer::NotAsked;
};

// Says once per run that a device did not answer.
void log_silent_once(const std::string& name) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::lock_guard lock(mutex);
    if (!logged.insert(name).second) return;
    spdlog::warn("the sound device \"{}\" did not answer within {} seconds; it is left out", name,
                 kAudioDeviceAnswerLimit.count());
}

Result<std::vector<ListedDevice>> read_devices(bool capture, bool playback,
                                               const std::optional<std::string>& containing = std::nullopt) {
    const ChildCall call = call_in_child([&] { return listing_answer(capture, playback, containing, true); },
                                         kListingLimit, &alsa_fork_gate());
    std::string answer;
    switch (call.end) {
        case ChildCall::End::Answered: answer = call.answer; break;
        case ChildCall::End::NoChild:
            // The system gives no process: the devices are probed here, as they were before.
            spdlog::debug("no process for the sound device listing ({}); listing here", std::strerror(call.error));
            answer = listing_answer(capture, playback, containing, false);
            break;
        case ChildCall::End::NoAnswer:
            spdlog::warn("the sound device listing did not answer within {} seconds", kListingLimit.count());
            return AppError::device(
                fmt::format("the sound system did not answer within {} seconds", kListingLimit.count()));
        case ChildCall::End::Failed: return AppError::device("the sound system's device listing ended unexpectedly");
    }
    if (answer.empty()) return AppError::device("the sound system's device listing ended unexpectedly");
    if (answer.front() == 'E') return AppError::device(answer.substr(1));
    std::vector<ListedDevice> devices;
    std::size_t at = 1;
    while (at + 2 <= answer.size()) {
        ListedDevice listed;
        listed.capture = static_cast<Answer>(answer[at]);
        listed.playback = static_cast<Answer>(answer[at + 1]);
        const std::size_t name_end = answer.find('\0', at + 2);
        if (name_end == std::string::npos) break;
        const std::size_t desc_end = answer.find('\0', name_end + 1);
        if (desc_end == std::string::npos) break;
        listed.device.name = answer.substr(at + 2, name_end - at - 2);
        if (desc_end > name_end + 1) listed.device.description = answer.substr(name_end + 1, desc_end - name_end - 1);
        at = desc_end + 1;
        if (listed.capture == Answer::Silent || listed.playback == Answer::Silent) log_silent_once(listed.device.name);
        devices.push_back(std::move(listed));
    }
    return devices;
}

}  // namespace

std::timed_mutex& alsa_fork_gate() {
    static std::timed_mutex gate;
    return gate;
}

void close_pcm(snd_pcm_t* pcm) {
    GateHold hold;
    snd_pcm_close(pcm);
}

namespace {

Result<std::vector<AudioDevice>> list_one_direction(AudioDirection direction, std::vector<AudioDevice>* silent,
                                                    const std::optional<std::string>& containing) {
    const bool capture = direction == AudioDirection::Capture;
    KIVO_ASSIGN_OR_RETURN(auto listed, read_devices(capture, !capture, containing));
    std::vector<AudioDevice> devices;
    for (auto& d : listed) {
        const Answer answer = capture ? d.capture : d.playback;
        if (answer == Answer::Opens)
            devices.push_back(std::move(d.device));
        else if (answer == Answer::Silent && silent)
            silent->push_back(std::move(d.device));
    }
    return devices;
}

}  // namespace

Result<std::vector<AudioDevice>> list_audio_devices(AudioDirection direction, std::vector<AudioDevice>* silent) {
    return list_one_direction(direction, silent, std::nullopt);
}

Result<std::vector<AudioDevice>> list_audio_devices_containing(AudioDirection direction,
                                                               std::vector<AudioDevice>* silent,
                                                               const std::string& containing) {
    return list_one_direction(direction, silent, containing);
}

Result<AudioDeviceLists> list_audio_devices() {
    KIVO_ASSIGN_OR_RETURN(auto listed, read_devices(true, true));
    AudioDeviceLists lists;
    for (const auto& d : listed) {
        if (d.capture == Answer::Opens) lists.inputs.push_back(d.device);
        if (d.playback == Answer::Opens) lists.outputs.push_back(d.device);
    }
    return lists;
}

FormatProbe probe_default_format(const std::string& device, AudioDirection direction) {
    FormatProbe probe;
    auto read_here = [&] {
        auto format = read_default_format(device, direction);
        if (format) {
            probe.format = *format;
        } else {
            probe.error = format.error().text();
            if (probe.error.empty()) probe.error = format.error().message();
        }
    };
    // The format is read in a probe under a copy (forking probes needs a process of one thread);
    // the copy's limit leaves room for the probe's own and for proving a silent one waiting.
    const ChildCall call = call_in_child(
        [&]() -> std::string {
            const auto outcome = run_probes({[&]() -> std::string {
                                                auto format = read_default_format(device, direction);
                                                if (!format) return "E" + format.error().text();
                                                return fmt::format("F{} {} {}", format->sample_rate, format->channels,
                                                                   format->alsa_format);
                                            }},
                                            {kAudioDeviceAnswerLimit, 1});
            switch (outcome.front().end) {
                case ProbeOutcome::End::Answered: return outcome.front().answer;
                case ProbeOutcome::End::Silent: return "S";
                case ProbeOutcome::End::Failed: break;
            }
            throw std::runtime_error("the probe ended without an answer");
        },
        kAudioDeviceAnswerLimit + std::chrono::seconds(1), &alsa_fork_gate());
    switch (call.end) {
        case ChildCall::End::NoChild: read_here(); return probe;
        case ChildCall::End::NoAnswer: log_silent_once(device); return probe;
        case ChildCall::End::Failed: probe.error = "the device probe ended unexpectedly"; return probe;
        case ChildCall::End::Answered: break;
    }
    if (call.answer == "S") {
        log_silent_once(device);
        return probe;
    }
    const std::string& answer = call.answer;
    if (answer.starts_with("E")) {
        probe.error = answer.substr(1);
        if (probe.error.empty()) probe.error = "the device could not be opened";
        return probe;
    }
    DeviceFormat format;
    const char* p = answer.data() + 1;
    const char* end = answer.data() + answer.size();
    auto r1 = std::from_chars(p, end, format.sample_rate);
    auto r2 = r1.ec == std::errc() && r1.ptr < end ? std::from_chars(r1.ptr + 1, end, format.channels) : r1;
    auto r3 = r2.ec == std::errc() && r2.ptr < end ? std::from_chars(r2.ptr + 1, end, format.alsa_format) : r2;
    if (!answer.starts_with("F") || r1.ec != std::errc() || r2.ec != std::errc() || r3.ec != std::errc() ||
        r3.ptr != end) {
        probe.error = "the device probe gave no format";
        return probe;
    }
    probe.format = format;
    return probe;
}

std::optional<AudioDevice> find_input_device(const std::vector<AudioDevice>& devices, std::string_view wanted) {
    for (const auto& d : devices)
        if (d.name == wanted) return d;
    const std::string needle = unicode_lower(wanted);
    for (const auto& d : devices)
        if (unicode_lower(d.name).find(needle) != std::string::npos) return d;
    return std::nullopt;
}

}  // namespace kivo
