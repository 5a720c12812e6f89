/*
 * Turns an encoder name and a quality into FFmpeg arguments, finds out by short test encodes which
 * H.264 encoders work, and judges from FFmpeg's error text whether an encoder caused a failure.
 * The choosing and verdict functions filter by FFmpeg's own encoder list, then go through
 * test_encoder, which runs FFmpeg only when the shared EncoderTests holds no outcome for that path
 * and name. Parallel test runs pass their results through that store, not through their futures.
 * An encoder marked as failed during capture lands in the same store, so later choices pass over
 * it.
 */
#include "core/capture/encoder.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/capture/encoder_internal.hpp"
#include "core/capture/video_filter.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// One quantiser-like scale shared by several encoders ("-crf", "-cq", "-qp", "-global_quality"): a
// lower number means better quality and larger output.
std::string_view quality_number(Quality quality) {
    switch (quality) {
        case Quality::Low: return "28";
        case Quality::Medium: return "23";
        case Quality::High: return "19";
    }
    // Reached only by a value outside the enumerators; it is treated as Medium.
    return "23";
}

// Depends on the numeric values of the enumerators, so reordering Quality would change the
// "-quality" value given to h264_mf.
unsigned quality_index(Quality quality) { return static_cast<unsigned>(quality); }

void append(std::vector<std::string>& out, std::initializer_list<std::string_view> items) {
    for (std::string_view item : items) out.emplace_back(item);
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool listed(const ToolsStatus& tools, std::string_view encoder) {
    return std::find(tools.encoders.begin(), tools.encoders.end(), encoder) != tools.encoders.end();
}

// A diagnostic variable: valid UTF-8, trimmed, non-empty.
std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    const std::string_view value(raw);
    // A value that the UTF-8 repair would alter counts as unset instead of being used in altered
    // form.
    if (utf8_lossy(value) != value) return std::nullopt;
    const std::string_view trimmed = trim_unicode(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// KIVO_FORCE_ENCODER: the encoder to take before the setting's.
std::optional<std::string> forced_encoder_from_env() { return env_text("KIVO_FORCE_ENCODER"); }

// The keywords must be lower case, because failure_names_encoder searches for them in lower-cased
// text. An encoder without an entry, such as h264_vaapi, is recognised by its full name only.
std::vector<std::string_view> encoder_keywords(std::string_view encoder) {
    if (encoder == "libx264") return {"x264"};
    if (encoder == "h264_mf") return {"mftransform", "media foundation", "mf_"};
    if (encoder == "h264_qsv") return {"qsv", "mfx", "vpl"};
    if (encoder == "h264_nvenc") return {"nvenc", "cuda", "openencodesession"};
    if (encoder == "h264_amf") return {"amf"};
    return {};
}

}  // namespace

unsigned encoder_thread_count() {
    unsigned count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, which can be fewer than the machine has. The
    // call can fail, and hardware_concurrency may answer 0, hence the two fallbacks.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
    if (count == 0) count = std::thread::hardware_concurrency();
    if (count == 0) count = 4;
    // One processor still gives 2 threads, and 32 give 8.
    return std::clamp(count, 2u, 8u);
}

// Builds the arguments in three parts: the codec name, the encoder's own options, and the keyframe
// options common to all. An encoder without a branch keeps "format=yuv420p" and gets just the
// first and last parts.
EncoderPlan encoder_args(std::string_view encoder, Quality quality, std::uint32_t keyframe_interval) {
    EncoderPlan plan;
    plan.args = {"-c:v", std::string(encoder)};
    plan.filter_suffix = "format=yuv420p";
    const std::string q(quality_number(quality));
    const std::string g = std::to_string(keyframe_interval == 0 ? 1u : keyframe_interval);
    auto& a = plan.args;
    if (encoder == "libx264") {
        // "-threads" has to stay last in this list, since the count pushed next is its value.
        // Scene-cut keyframes are turned off, so keyframes follow the interval and the forced
        // times.
        append(a, {"-preset", "veryfast", "-crf", q, "-sc_threshold", "0", "-flags", "+cgop", "-threads"});
        a.push_back(std::to_string(encoder_thread_count()));
    } else if (encoder == "h264_nvenc") {
        // The zero bitrate leaves "-cq" in charge of the rate, and "-forced-idr" makes the forced
        // keyframes IDR frames, at which decoding can start afresh.
        append(a, {"-preset", "p4", "-rc", "vbr", "-cq", q, "-b:v", "0", "-bf", "0", "-forced-idr", "1", "-no-scenecut",
                   "1"});
    } else if (encoder == "h264_vaapi") {
        // The device has to be opened before the first input, so it goes into global_args;
        // "hwupload" then moves the nv12 frames onto it. Without either part the encoder would get
        // no frames it can read.
        plan.global_args = {"-vaapi_device", "/dev/dri/renderD128"};
        plan.filter_suffix = "format=nv12,hwupload";
        append(a, {"-rc_mode", "CQP", "-qp", q, "-bf", "0"});
    } else if (encoder == "h264_qsv") {
        append(a, {"-global_quality", q, "-look_ahead", "0", "-bf", "0", "-forced_idr", "1"});
    } else if (encoder == "h264_amf") {
        // The header spacing equals the keyframe interval, so the stream headers are repeated at
        // the keyframe distance.
        append(a, {"-usage", "transcoding", "-rc", "cqp", "-qp_i", q, "-qp_p", q, "-qp_b", q, "-bf", "0",
                   "-header_spacing", g});
    } else if (encoder == "h264_mf") {
        plan.filter_suffix = "format=nv12";
        // This scale runs the other way from quality_number, higher being better: index 0 gives
        // 50, 1 gives 65 and 2 gives 80.
        append(a,
               {"-rate_control", "quality", "-quality", std::to_string(15 * quality_index(quality) + 50), "-bf", "0"});
    } else if (encoder == "h264_videotoolbox") {
        // Steered by bitrate, so the shared quality number is not used here.
        const std::string_view bitrate = quality == Quality::Low ? "6M" : quality == Quality::Medium ? "12M" : "20M";
        append(a, {"-b:v", bitrate, "-realtime", "1", "-allow_sw", "1"});
    }
    // The expression forces a keyframe once per second of stream time, whatever the frame
    // interval: n_forced counts those forced so far, so the first comes at t >= 0, the second at t
    // >= 1.
    append(a, {"-g", g, "-keyint_min", g, "-force_key_frames", "expr:gte(t,n_forced*1)"});
    return plan;
}

std::string EncoderTests::key_path(const fs::path& ffmpeg) {
    // Component-wise form: doubled and trailing separators and inner "." make no new key.
    std::string out;
    bool first = true;
    for (const fs::path& part : ffmpeg) {
        const std::string text = part.string();
        // A trailing separator shows up as an empty component. "/usr//bin/./ffmpeg/" becomes
        // "/usr/bin/ffmpeg", while a leading "." stays, so "./ffmpeg" and "ffmpeg" are different
        // keys; ".." is not resolved.
        if (text.empty() || (text == "." && !first)) continue;
        // The root component is itself "/", so no second separator may follow it.
        if (!out.empty() && out.back() != '/') out += '/';
        out += text;
        first = false;
    }
    return out;
}

// None means never tested, which callers must keep apart from false, a remembered failure.
std::optional<bool> EncoderTests::lookup(const fs::path& ffmpeg, std::string_view encoder) const {
    const auto key = std::make_pair(key_path(ffmpeg), std::string(encoder));
    std::lock_guard lock(mutex_);
    const auto found = outcomes_.find(key);
    if (found == outcomes_.end()) return std::nullopt;
    return found->second.passed;
}

std::optional<std::string> EncoderTests::failure(const fs::path& ffmpeg, std::string_view encoder) const {
    const auto key = std::make_pair(key_path(ffmpeg), std::string(encoder));
    std::lock_guard lock(mutex_);
    const auto found = outcomes_.find(key);
    if (found == outcomes_.end() || found->second.passed) return std::nullopt;
    return found->second.reason;
}

// The latest outcome replaces an earlier one, which is how a failure during capture overrides a
// passed test. A reason given with a pass is dropped.
void EncoderTests::store(const fs::path& ffmpeg, std::string_view encoder, bool passed, std::string reason) {
    auto key = std::make_pair(key_path(ffmpeg), std::string(encoder));
    std::lock_guard lock(mutex_);
    outcomes_.insert_or_assign(std::move(key), Outcome{passed, passed ? std::string() : std::move(reason)});
}

std::size_t EncoderTests::size() const {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
}

// The text becomes the reason shown in the encoder's verdict, and test_encoder answers false from
// then on without running FFmpeg.
void mark_encoder_failed(EncoderTests& tests, const fs::path& ffmpeg, std::string_view encoder) {
    tests.store(ffmpeg, encoder, false, "It failed while capturing.");
}

std::string encoder_failure_reason(std::string_view encoder, std::string_view output) {
    // FFmpeg's own line about the encoder ("[h264_nvenc @ 0x55d0] Cannot load libcuda.so.1") says
    // why; the lines after it only say that the output could not be opened.
    const std::string tag = "[" + std::string(encoder) + " @ ";
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(start, end - start);
        if (line.starts_with(tag)) {
            const std::size_t close = line.find("] ");
            if (close != std::string_view::npos) {
                const std::string said = short_failure_text(line.substr(close + 2));
                // A tagged line with no text after the tag yields "unknown error"; the search then
                // goes on to the next line.
                if (said != "unknown error") return said;
            }
        }
        // After a last line without a newline this is one past the size, which ends the loop.
        start = end + 1;
    }
    return short_failure_text(output);
}

// The store is not locked between the lookup and the store call, so two threads asking for the
// same untested encoder may both run FFmpeg; the later outcome stays.
bool test_encoder(EncoderTests& tests, const fs::path& ffmpeg, std::string_view encoder,
                  std::chrono::milliseconds time_limit) {
    if (const auto stored = tests.lookup(ffmpeg, encoder)) return *stored;
    const EncoderPlan plan = encoder_args(encoder, Quality::Medium, 30);
    Command command(tool_program(ffmpeg));
    append(command.args, {"-hide_banner", "-loglevel", "error", "-nostats"});
    // The device set-up must come before "-i", and the encoder's own arguments after it, because
    // FFmpeg applies options by position.
    command.args.insert(command.args.end(), plan.global_args.begin(), plan.global_args.end());
    append(command.args, {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=30", "-t", "0.2", "-vf"});
    // Uses the plan's own filter suffix, so the test also covers the pixel format and, for
    // h264_vaapi, the upload to the device. At 30 frames per second, 0.2 s is about 6 frames.
    command.args.push_back(video_filter_chain(false, std::nullopt, plan.filter_suffix));
    command.args.insert(command.args.end(), plan.args.begin(), plan.args.end());
    append(command.args, {"-f", "null", "-"});
    command.in = Stdio::Null;
    const auto run = run_to_completion(std::move(command), time_limit);
    tests.store(ffmpeg, encoder, run.ok(),
                run.ok() ? std::string() : encoder_failure_reason(encoder, run.error().message()));
    return run.ok();
}

namespace {

// Runs the test encodes of every listed automatic candidate not tested yet, all at once: a failing
// hardware encoder costs an FFmpeg start each, which the first capture start would otherwise pay
// one after another.
void test_listed_encoders(EncoderTests& tests, const ToolsStatus& tools, std::chrono::milliseconds time_limit) {
    std::vector<std::future<bool>> runs;
    for (std::string_view candidate : kAutomaticEncoders) {
        if (!listed(tools, candidate) || tests.lookup(*tools.ffmpeg, candidate)) continue;
        try {
            // The task refers to the caller's store but holds its own copy of the path; waiting
            // for every run before returning keeps that reference valid.
            runs.push_back(std::async(std::launch::async, [&tests, ffmpeg = *tools.ffmpeg, candidate, time_limit] {
                return test_encoder(tests, ffmpeg, candidate, time_limit);
            }));
        } catch (const std::system_error&) {
            break;  // the rest are tested one by one by the caller
        }
    }
    // The results are not read here: each run has stored its outcome, which the caller gets
    // through test_encoder.
    for (auto& run : runs) run.wait();
}

// The encoders the page offers: FFmpeg's H.264 encoders.
bool offered_encoder(std::string_view name) {
    return name.starts_with("h264_") || name.starts_with("libx264") || name.starts_with("libopenh264");
}

}  // namespace

std::vector<EncoderVerdict> encoder_verdicts(EncoderTests& tests, const ToolsStatus& tools,
                                             std::chrono::milliseconds time_limit) {
    std::vector<EncoderVerdict> verdicts;
    if (!tools.ffmpeg) return verdicts;
    std::vector<std::string> names;
    // A name FFmpeg lists twice is kept once, at its first position, so it is neither tested nor
    // reported twice.
    for (const std::string& name : tools.encoders)
        if (offered_encoder(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    std::vector<std::future<bool>> runs;
    for (const std::string& name : names) {
        if (tests.lookup(*tools.ffmpeg, name)) continue;
        try {
            runs.push_back(std::async(std::launch::async, [&tests, ffmpeg = *tools.ffmpeg, name, time_limit] {
                return test_encoder(tests, ffmpeg, name, time_limit);
            }));
        } catch (const std::system_error&) {
            break;  // the rest are tested one by one below
        }
    }
    for (auto& run : runs) run.wait();
    for (const std::string& name : names) {
        // Answers from the store for encoders tested above, and runs FFmpeg now for those left
        // over when no further thread could be started.
        EncoderVerdict verdict{name, test_encoder(tests, *tools.ffmpeg, name, time_limit), {}};
        if (!verdict.available) verdict.reason = tests.failure(*tools.ffmpeg, name).value_or(std::string());
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

std::vector<EncoderVerdict> tested_encoder_verdicts(const EncoderTests& tests, const ToolsStatus& tools) {
    std::vector<EncoderVerdict> verdicts;
    if (!tools.ffmpeg) return verdicts;
    for (const std::string& name : tools.encoders) {
        if (!offered_encoder(name)) continue;
        if (std::any_of(verdicts.begin(), verdicts.end(), [&](const EncoderVerdict& v) { return v.encoder == name; }))
            continue;
        const std::optional<bool> passed = tests.lookup(*tools.ffmpeg, name);
        // An encoder not tested yet is left out of the list, not reported as unavailable.
        if (!passed) continue;
        EncoderVerdict verdict{name, *passed, {}};
        if (!verdict.available) verdict.reason = tests.failure(*tools.ffmpeg, name).value_or(std::string());
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

Result<EncoderChoice> choose_encoder(EncoderTests& tests, const ToolsStatus& tools,
                                     const std::optional<std::string>& encoder_setting,
                                     std::chrono::milliseconds time_limit) {
    if (!tools.ffmpeg) return AppError::ffmpeg_missing();
    std::optional<std::string> preferred = forced_encoder_from_env();
    // The environment variable replaces the setting entirely: when the forced encoder fails, the
    // setting's encoder is not tried as such, and the automatic order follows.
    if (!preferred) preferred = encoder_setting;
    std::optional<std::string> warning;
    if (preferred) {
        // Tested alone and first, so a working preferred encoder costs no test of the others.
        if (listed(tools, *preferred) && test_encoder(tests, *tools.ffmpeg, *preferred, time_limit))
            return EncoderChoice{*preferred, std::nullopt};
        warning =
            "Encoder " + *preferred + " is not available or failed a test encode; picked another one automatically.";
    }
    test_listed_encoders(tests, tools, time_limit);
    // The order of the list decides, not which test finished first. If h264_nvenc fails and both
    // h264_vaapi and libx264 pass, h264_vaapi is taken.
    for (std::string_view candidate : kAutomaticEncoders) {
        if (listed(tools, candidate) && test_encoder(tests, *tools.ffmpeg, candidate, time_limit))
            return EncoderChoice{std::string(candidate), warning};
    }
    return AppError::no_encoder();
}

// Ignores the setting and KIVO_FORCE_ENCODER. Untested candidates are tried one after another,
// stopping at the first that passes.
Result<std::string> encoder_candidates(EncoderTests& tests, const ToolsStatus& tools, std::string_view failed_encoder,
                                       std::chrono::milliseconds time_limit) {
    if (!tools.ffmpeg) return AppError::ffmpeg_missing();
    for (std::string_view candidate : kAutomaticEncoders) {
        if (candidate == failed_encoder) continue;
        if (listed(tools, candidate) && test_encoder(tests, *tools.ffmpeg, candidate, time_limit))
            return std::string(candidate);
    }
    return AppError::no_encoder();
}

bool failure_names_encoder(std::string_view encoder, std::string_view failure) {
    const std::string text = ascii_lower(failure);
    if (contains(text, encoder)) return true;
    for (std::string_view keyword : encoder_keywords(encoder))
        if (contains(text, keyword)) return true;
    return false;
}

bool failure_mentions_encoding(std::string_view encoder, std::string_view failure) {
    // "encod" covers "encoder", "encoding" and "encode" alike.
    return contains(ascii_lower(failure), "encod") || failure_names_encoder(encoder, failure);
}

// The order of the checks matters: a capture, file or disk word wins even when the text also names
// the encoder, so "h264_nvenc: no space left" is outside. Text that speaks of neither counts as
// outside too.
bool failure_outside_encoder(std::string_view encoder, std::string_view failure) {
    const std::string text = ascii_lower(failure);
    for (std::string_view word :
         {"ddagrab", "duplicat", "gdigrab", "capture stalled", "no such file", "no space", "permission denied"})
        if (contains(text, word)) return true;
    if (encoder == "libx264") return true;
    return !failure_mentions_encoding(encoder, failure);
}

std::optional<std::string> classify_ffmpeg_failure(const std::vector<std::string>& encoders, std::string_view failure) {
    std::vector<std::string> unique;
    for (const std::string& name : encoders)
        if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
    if (unique.empty()) return std::nullopt;
    // First looks for an output whose encoder the text names. With h264_nvenc and h264_qsv, "Error
    // creating a MFX session" blames h264_qsv, although it comes second.
    for (const std::string& name : unique)
        if (!failure_outside_encoder(name, failure) && failure_names_encoder(name, failure)) return name;
    // With no encoder named, a general encoding error falls on the first output's encoder. If that
    // is libx264, nothing is blamed, even when a hardware encoder follows.
    if (failure_outside_encoder(unique.front(), failure)) return std::nullopt;
    return unique.front();
}

std::string short_failure_text(std::string_view text) {
    std::size_t end = text.size();
    while (true) {
        // Walks the lines from the end, with `end` just past the current line. The check for 0
        // keeps `end - 1` from wrapping round to a search of the whole text.
        const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode(line);
        while (line.ends_with('.')) line.remove_suffix(1);
        // A line of nothing but full stops is empty by now and is passed over like a blank one.
        // "Bad option.\n\n" skips two empty lines and gives "Bad option".
        if (!line.empty()) {
            // Cut at 160 characters (Unicode scalar values), never inside one.
            const std::string_view head = utf8_cut_chars(line, 160);
            // The ellipsis comes on top of the 160 characters, so a cut text has 161.
            if (head.size() < line.size()) return std::string(head) + "\u2026";
            return std::string(line);
        }
        if (newline == std::string_view::npos) break;
        end = newline;
    }
    return "unknown error";
}

std::optional<std::string> failing_encoder_from_env() { return env_text("KIVO_FAIL_ENCODER"); }

std::optional<std::uint64_t> parse_encoder_sessions(std::string_view text) {
    // std::from_chars does not accept a leading "+", so it is removed first; a "+" alone is then
    // refused as empty.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With only digits left, this refuses numbers too large for 64 bits.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> encoder_sessions_from_env() {
    const auto text = env_text("KIVO_ENCODER_SESSIONS");
    if (!text) return std::nullopt;
    return parse_encoder_sessions(*text);
}

bool simulated_encoder_failure(std::string_view encoder, std::uint64_t earlier_with_same_encoder,
                               const std::optional<std::string>& failing_encoder,
                               std::optional<std::uint64_t> encoder_sessions) {
    // With a limit of 2, the outputs that have 0 or 1 earlier ones with the same encoder pass and
    // the third fails; a limit of 0 fails the first. libx264 is exempt from the limit, but not
    // from the name match below.
    if (encoder_sessions && encoder != "libx264" && earlier_with_same_encoder >= *encoder_sessions) return true;
    return failing_encoder && *failing_encoder == encoder;
}

}  // namespace kivo
