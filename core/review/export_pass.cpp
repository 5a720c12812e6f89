/*
 * Turns one attempt into FFmpeg command lines and runs them. The bit rate decides the picture
 * plan, which the filter graph and the keyframe interval both derive from, so graph and arguments
 * agree for the same attempt. A running pass prints progress lines, which become microseconds,
 * then a share of the pass, then a fraction of the whole export offered to the shared
 * ExportProgress. In two-pass mode the first pass has to succeed before the second starts, because
 * the second reads the statistics the first left in the work folder.
 */
#include "core/review/export_pass.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/base/json_writer.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/review/export_pass_internal.hpp"

namespace kivo {

namespace {

// Rounds half away from zero into 0..4294967295.
std::uint32_t round_u32(double value) {
    const double rounded = std::round(value);
    if (!(rounded > 0.0)) return 0;
    if (rounded >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(rounded);
}

std::string kbps(std::uint64_t value) { return fmt::format("{}k", value); }

struct PassWeight {
    double weight;
    double offset;
};

// The two shares join without a gap: the first pass covers 0 to 0.4 and the second 0.4 to 1.0. A
// single pass covers the whole range.
PassWeight pass_weight(PassKind pass) {
    switch (pass) {
        case PassKind::First: return {0.4, 0.0};
        case PassKind::Second: return {0.6, 0.4};
        case PassKind::Single: break;
    }
    return {1.0, 0.0};
}

// The first pass throws its output away, so audio would be wasted work there. The filter graph and
// the argument list both ask this function; if they differed, "-map [a]" could name a label the
// graph does not define.
bool pass_has_audio(const ExportAttempt& attempt, PassKind pass) {
    return attempt.audio_streams > 0 && pass != PassKind::First;
}

}  // namespace

ExportPlan export_plan(std::uint32_t video_kbps, std::uint32_t source_height, std::optional<double> source_fps) {
    const std::uint32_t k = video_kbps;
    ExportPlan plan;
    // At 1206 kbit/s the height is 720, so a 1080-line source is scaled down and a 480-line one
    // keeps its size. From 6000 kbit/s no source is scaled, and an unknown height (0) below that
    // is treated as too tall.
    plan.height = k >= 3000 ? 1080 : k >= 1200 ? 720 : k >= 500 ? 480 : k >= 200 ? 360 : 240;
    plan.downscale = k < 6000 && (source_height == 0 || source_height > plan.height);
    if (source_fps) {
        // The limits sit a little above 30 and 60 so that sources at those nominal rates pass
        // unchanged. At 2500 kbit/s a 60 fps source is cut to 30; at 5000 it stays, while 120 fps
        // is cut to 60.
        if (k < 3000 && *source_fps > 31.0)
            plan.fps_cap = 30;
        else if (*source_fps > 61.0)
            plan.fps_cap = 60;
    }
    return plan;
}

// Two seconds of frames at the output rate, so the cap takes precedence over the source rate: a
// cap of 30 gives 60, and an uncapped 23.976 gives 47.95, rounded to 48.
std::uint32_t export_keyframe_interval(const ExportPlan& plan, std::optional<double> source_fps) {
    if (plan.fps_cap) return round_u32(2.0 * *plan.fps_cap);
    if (source_fps) return round_u32(2.0 * *source_fps);
    return 60;
}

// Used for the single pass, where no statistics exist to plan with, so the rate is held level
// through the encoder's own constant-rate options where it has them here.
std::vector<std::string> rate_control_args(std::string_view encoder, std::uint32_t video_kbps,
                                           std::uint32_t keyframe_interval) {
    std::vector<std::string> args = {"-c:v", std::string(encoder)};
    if (encoder == "h264_nvenc")
        args.insert(args.end(), {"-preset", "p5", "-rc", "cbr"});
    else if (encoder == "h264_amf")
        args.insert(args.end(), {"-usage", "transcoding", "-rc", "cbr"});
    else if (encoder == "h264_vaapi")
        args.insert(args.end(), {"-rc_mode", "CBR"});
    else if (encoder != "h264_qsv" && encoder != "h264_videotoolbox")
        args.insert(args.end(), {"-preset", "medium"});
    // An equal average and maximum leave no room for peaks, and the buffer spans two seconds at
    // that rate: 1206k gives 2412k. The doubling is done in 64 bits because it could overflow 32.
    args.insert(args.end(), {"-b:v", kbps(video_kbps), "-maxrate", kbps(video_kbps)});
    if (encoder != "h264_vaapi") args.insert(args.end(), {"-bufsize", kbps(2 * std::uint64_t{video_kbps})});
    args.insert(args.end(), {"-g", std::to_string(std::max<std::uint32_t>(keyframe_interval, 1))});
    return args;
}

std::string export_filter_graph(const ExportAttempt& attempt, PassKind pass) {
    const ExportPlan plan = export_plan(attempt.video_kbps, attempt.source_height, attempt.source_fps);
    std::vector<std::string> chain;
    // Dropping frames comes first so that no work goes into scaling frames that are then
    // discarded.
    if (plan.fps_cap) chain.push_back(fmt::format("fps={}", *plan.fps_cap));
    // A width of -2 keeps the aspect ratio and rounds to an even number. The other branch trims
    // odd sizes, such as 853 to 852, because H.264 with 4:2:0 colour needs even dimensions.
    if (plan.downscale)
        chain.push_back(fmt::format("scale=w=-2:h={}:flags=bicubic", plan.height));
    else
        chain.push_back("scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2'");
    if (!attempt.encoder_plan.filter_suffix.empty()) chain.push_back(attempt.encoder_plan.filter_suffix);

    std::string graph = "[0:v:0]";
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i) graph += ',';
        graph += chain[i];
    }
    graph += "[v]";
    if (!pass_has_audio(attempt, pass)) return graph;
    const std::size_t n = attempt.audio_streams;
    if (n == 1) return graph + ";[0:a:0]aformat=channel_layouts=stereo[a]";
    std::string inputs;
    for (std::size_t i = 0; i < n; ++i) inputs += fmt::format("[0:a:{}]", i);
    // Several streams are mixed into one track. "longest" keeps the sound going after a shorter
    // stream ends, and normalize=0 stops amix from lowering each input by the number of streams.
    return graph +
           fmt::format(";{}amix=inputs={}:duration=longest:normalize=0,aformat=channel_layouts=stereo[a]", inputs, n);
}

std::vector<std::string> export_pass_arguments(const ExportAttempt& attempt, PassKind pass) {
    const ExportPlan plan = export_plan(attempt.video_kbps, attempt.source_height, attempt.source_fps);
    const std::uint32_t interval = export_keyframe_interval(plan, attempt.source_fps);
    const bool audio = pass_has_audio(attempt, pass);

    // Progress goes to standard output, where run_export_pass reads it, leaving the error output
    // to real messages. "-y" is needed because a repeated attempt finds the staging file of the
    // previous one.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y"};
    args.insert(args.end(), attempt.encoder_plan.global_args.begin(), attempt.encoder_plan.global_args.end());
    args.insert(args.end(),
                {"-i", attempt.source.native(), "-filter_complex", export_filter_graph(attempt, pass), "-map", "[v]"});
    if (audio) args.insert(args.end(), {"-map", "[a]"});
    if (pass == PassKind::Single) {
        const std::vector<std::string> video = rate_control_args(attempt.encoder, attempt.video_kbps, interval);
        args.insert(args.end(), video.begin(), video.end());
    } else {
        // Both passes share codec, preset, rate and interval, since the statistics of the first
        // only fit an equally configured second. The log name is relative and lands in the work
        // folder set as the working folder.
        args.insert(args.end(),
                    {"-c:v", "libx264", "-preset", "medium", "-b:v", kbps(attempt.video_kbps), "-pass",
                     pass == PassKind::First ? "1" : "2", "-passlogfile", "pass", "-g", std::to_string(interval)});
    }
    if (audio)
        args.insert(args.end(), {"-c:a", "aac", "-b:a", kbps(attempt.audio_kbps), "-ac", "2", "-ar", "48000"});
    else
        args.push_back("-an");
    if (pass == PassKind::First)
        args.insert(args.end(), {"-f", "null", "-"});
    else
        args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", attempt.staging.native()});
    return args;
}

void ExportProgress::offer(double value) {
    // Written as a negated comparison so that NaN is dropped along with equal and lower values.
    if (!(value > last)) return;
    last = value;
    if (report) report(value);
}

// Both keys are 12 characters long and both carry microseconds, since FFmpeg's out_time_ms does
// too despite its name. "out_time_us=1500000" gives 1500000, while "N/A" gives none. One sign is
// accepted, and the limit keeps the cast and the negation within range.
std::optional<std::int64_t> progress_line_micros(std::string_view line) {
    if (line.size() < 12) return std::nullopt;
    if (!line.starts_with("out_time_us=") && !line.starts_with("out_time_ms=")) return std::nullopt;
    std::string_view rest = trim_unicode(line.substr(12));
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
    const auto value = parse_uint(rest);
    if (!value || *value > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
}

// Halfway through the second pass of a first attempt: (0.5 * 0.6 + 0.4) * 0.99 = 0.693. With a
// base of 0.99 the same point gives 0.99693. The factor 0.99 leaves 1.0 to the caller, and times
// beyond the duration count as its end.
double pass_fraction(std::int64_t micros, double duration, PassKind pass, double base) {
    const double seconds = static_cast<double>(std::max<std::int64_t>(micros, 0)) / 1'000'000.0;
    const double f = std::min(seconds / duration, 1.0);
    const PassWeight w = pass_weight(pass);
    return std::min(std::max((f * w.weight + w.offset) * (1.0 - base) * 0.99 + base, 0.0), 1.0);
}

namespace {

// Reads a pipe to its end.
std::string read_all(UniqueFd fd) {
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
            text.append(buf, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return text;
}

// Runs one pass: standard output carries the progress lines, the error output is collected on a
// thread of its own. Ffmpeg with the tail of the error output (or the exit status) when FFmpeg
// fails; Io when it cannot start.
Status run_export_pass(const ExportAttempt& attempt, PassKind pass, ExportProgress& progress) {
    Command command(attempt.ffmpeg.string(), export_pass_arguments(attempt, pass));
    command.in = Stdio::Null;
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    // FFmpeg writes its pass statistics ("pass-0.log" and friends) into its working folder.
    if (pass != PassKind::Single) command.cwd = attempt.work_dir;
    KIVO_ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Child::spawn(command));

    std::string errors;
    // Both pipes must be drained at once: if FFmpeg filled the error pipe while this thread waited
    // on standard output, each would wait for the other forever.
    std::thread reader([&errors, fd = std::move(child->stderr_pipe())]() mutable { errors = read_all(std::move(fd)); });

    UniqueFd out = std::move(child->stdout_pipe());
    // A read can end in the middle of a line, so the unfinished part stays here until its newline
    // arrives.
    std::string pending;
    char buf[8192];
    bool reading = true;
    const auto handle_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Text that is not UTF-8 ends the reading of progress, but the pass itself is still judged
        // by its exit status.
        if (!is_valid_utf8(line)) return false;
        if (const auto micros = progress_line_micros(line))
            progress.offer(pass_fraction(*micros, attempt.duration, pass, progress.base));
        return true;
    };
    while (reading) {
        const ssize_t got = ::read(out.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            if (!handle_line(std::string_view(pending).substr(start, end - start))) {
                reading = false;
                break;
            }
        }
        pending.erase(0, start);
    }
    if (reading && !pending.empty()) handle_line(pending);
    // Closing the pipe before the wait matters when reading stopped early: FFmpeg's next write
    // then fails instead of blocking on a full pipe while this thread waits for it to exit.
    out.reset();

    const ExitStatus status = child->wait();
    // `errors` belongs to the reader thread until this join, so it must not be looked at earlier.
    reader.join();
    if (status.success()) return {};
    return AppError::ffmpeg(exit_failure_text(status, errors));
}

}  // namespace

Status run_export_attempt(const ExportAttempt& attempt, ExportProgress& progress) {
    if (!attempt.two_pass) return run_export_pass(attempt, PassKind::Single, progress);
    KIVO_TRY(run_export_pass(attempt, PassKind::First, progress));
    return run_export_pass(attempt, PassKind::Second, progress);
}

}  // namespace kivo
