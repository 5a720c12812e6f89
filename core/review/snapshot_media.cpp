/*
 * Runs FFmpeg over a finished snapshot video to make its audio files, waveform pictures, silence
 * marks and filmstrip. Files are written under ".tmp" names and renamed after the run, so a final
 * name does not appear while FFmpeg is still writing. make_snapshot_media does the work before it
 * returns and hands back all results together; make_snapshot_media_parts reports each half as soon
 * as it is done. A failed half is cleaned up and becomes an empty list, without touching the other
 * half.
 */
#include "core/review/snapshot_media.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/review/snapshot_media_internal.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTmp = ".tmp";
// The nice value of the threads that make a snapshot's media after its answer (Linux keeps it per
// thread, and their FFmpeg runs inherit it).
constexpr int kMediaNiceness = 10;

// Appends to the whole name instead of replacing the extension: "x.png" becomes "x.png.tmp".
// Taking the last extension off again gives the final name.
fs::path with_tmp(const fs::path& path) {
    fs::path tmp = path;
    tmp += kTmp;
    return tmp;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::vector<std::string> media_run_start() { return {"-hide_banner", "-loglevel", "error", "-nostats", "-y"}; }

fs::path audio_path(const fs::path& folder, std::string_view id, std::size_t n) {
    return folder / fmt::format("{}-audio-{}.m4a", id, n);
}
fs::path wave_path(const fs::path& folder, std::string_view id, std::size_t n) {
    return folder / fmt::format("{}-wave-{}.png", id, n);
}

// Both output streams are piped because the callers need the text: the loudness figures are read
// from stderr. With no input, FFmpeg cannot wait for a key press or take one from the terminal.
Result<ProcessOutput> run(Command command) {
    command.in = Stdio::Null;
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    return run_to_completion(std::move(command));
}

bool regular_file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Moves "<path>.tmp" into place when it was written; a missing one is left missing.
bool settle(const fs::path& path) {
    std::error_code ec;
    fs::rename(with_tmp(path), path, ec);
    return !ec;
}

}  // namespace

// Application tracks are looked for only at the end of the list, so an earlier track that happens
// to share a label with one is not taken for it. With labels {"Game", "Microphone", "Game"} and
// one app label "Game", track 2 is "app", track 1 "microphone" and track 0 "mix".
std::string audio_track_kind(const std::vector<std::string>& labels, const std::vector<std::string>& app_track_labels,
                             std::size_t n) {
    // The comparison guards the unsigned subtraction: with more app labels than tracks, the search
    // starts at 0 instead of wrapping round.
    const std::size_t first = app_track_labels.size() > labels.size() ? 0 : labels.size() - app_track_labels.size();
    if (n < labels.size() && n >= first &&
        std::find(app_track_labels.begin(), app_track_labels.end(), labels[n]) != app_track_labels.end())
        return "app";
    if (n < labels.size() && labels[n] == "Microphone") return "microphone";
    return "mix";
}

// Picks the peaks out of FFmpeg's log. A line such as "[Parsed_volumedetect_1 @ 0x55] max_volume:
// -12.5 dB" sets entry 1 to -12.5. Lines that do not read, or whose index is not below `count`,
// are skipped, so a track without a figure stays empty rather than counting as silent.
std::vector<std::optional<double>> read_max_volumes(std::string_view output, std::size_t count) {
    static constexpr std::string_view kMarker = "max_volume:";
    static constexpr std::string_view kFilter = "Parsed_volumedetect_";
    std::vector<std::optional<double>> peaks(count);
    const std::string text = utf8_lossy(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // At the last line `end` is npos and npos + 1 would wrap to 0, starting the text again
        // without end; hence the separate case.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const std::size_t marker = line.find(kMarker);
        if (marker == std::string_view::npos) continue;
        std::string_view before = line.substr(0, marker);
        const std::size_t filter = before.find(kFilter);
        if (filter == std::string_view::npos) continue;
        std::string_view index_text = before.substr(filter + kFilter.size());
        index_text = index_text.substr(0, index_text.find(kFilter));
        // The number ends at the space or "@" before the filter's address; without either, the
        // whole rest is taken.
        index_text = index_text.substr(0, index_text.find_first_of(" @"));
        const auto index = parse_uint(trim_unicode(index_text));

        std::string_view value_text = trim_unicode(line.substr(marker + kMarker.size()));
        while (value_text.size() >= 2 && value_text.substr(value_text.size() - 2) == "dB") value_text.remove_suffix(2);
        const auto value = parse_double(trim_unicode(value_text));
        if (!index || !value || *index >= count) continue;
        peaks[*index] = *value;
    }
    return peaks;
}

double filmstrip_step(double duration) {
    const double step = duration / kFilmstripFrames;
    // std::max would hand a NaN in its first argument straight back, so it needs its own answer
    // before the lower bound is applied.
    if (std::isnan(step)) return 0.01;
    return std::max(step, 0.01);
}

// Builds one FFmpeg run that reads the video once and writes two files per track: the sound,
// copied without re-encoding, and its waveform. `count` must be the number of audio streams to map
// and at least 1, because an empty filter graph is not valid.
Command audio_extract_command(const fs::path& ffmpeg, const fs::path& folder, std::string_view id,
                              const fs::path& video, std::size_t count) {
    Command command(ffmpeg.string(), media_run_start());
    command.arg("-i").arg(video.string());
    std::string graph;
    for (std::size_t n = 0; n < count; ++n) {
        if (n) graph += ';';
        graph += fmt::format("[0:a:{0}]aformat=channel_layouts=mono,showwavespic=s={1}:colors=white:scale=sqrt[w{0}]",
                             n, kWaveformSize);
    }
    command.arg("-filter_complex").arg(graph);
    for (std::size_t n = 0; n < count; ++n) {
        // The container is named because the file name ends in ".tmp" and tells FFmpeg nothing
        // about the format.
        command.arg("-map").arg(fmt::format("0:a:{}", n)).arg("-c").arg("copy").arg("-f").arg("mp4");
        command.arg(with_tmp(audio_path(folder, id, n)).string());
        // The picture goes to a temporary name, so its encoder is named rather than guessed.
        command.arg("-map").arg(fmt::format("[w{}]", n)).arg("-frames:v").arg("1");
        // "-update 1" lets the image writer use a plain file name without a frame number in it.
        command.arg("-c:v").arg("png").arg("-update").arg("1").arg("-f").arg("image2");
        command.arg(with_tmp(wave_path(folder, id, n)).string());
    }
    return command;
}

Command loudness_command(const fs::path& ffmpeg, const fs::path& video, std::size_t count) {
    // volumedetect reports its figures at the info level, so this run cannot use the quieter
    // media_run_start arguments.
    Command command(ffmpeg.string(), {"-hide_banner", "-nostats", "-loglevel", "info", "-i", video.string()});
    std::string graph;
    for (std::size_t n = 0; n < count; ++n) {
        if (n) graph += ';';
        // Each chain holds just one filter, so the number FFmpeg gives it, counted over the whole
        // graph, is the track number. read_max_volumes depends on this: another filter in the
        // graph would shift the numbers.
        graph += fmt::format("[0:a:{0}]volumedetect[p{0}]", n);
    }
    command.arg("-filter_complex").arg(graph);
    for (std::size_t n = 0; n < count; ++n)
        command.arg("-map").arg(fmt::format("[p{}]", n)).arg("-f").arg("null").arg("-");
    return command;
}

Command filmstrip_command(const fs::path& ffmpeg, const fs::path& folder, std::string_view id, double duration,
                          const fs::path& video) {
    const double step = filmstrip_step(duration);
    Command command(ffmpeg.string(), media_run_start());
    // Frames a second or more apart can all be keyframes, so only those are decoded.
    if (step >= 1.0) command.arg("-skip_frame").arg("nokey");
    command.arg("-i").arg(video.string());
    command.arg("-map").arg("0:v:0").arg("-an").arg("-vf");
    // Takes the first frame, then each frame at least 98% of a step after the last one taken. The
    // slack matters when frame times do not fall exactly on the step: with a step of 2 s the limit
    // is 1.960, so a frame at 1.97 still counts instead of the next one much later. A height of -2
    // keeps the proportions and makes the height even.
    command.arg(fmt::format("select='isnan(prev_selected_t)+gte(t-prev_selected_t\\,{:.3f})',scale={}:-2", 0.98 * step,
                            kFilmstripWidth));
    // Variable frame rate stops FFmpeg from repeating frames to fill the gaps between the selected
    // ones. The frame limit is needed because the slack above can select more frames than wanted.
    command.arg("-fps_mode").arg("vfr").arg("-frames:v").arg(std::to_string(kFilmstripFrames));
    command.arg("-q:v").arg("5").arg("-c:v").arg("mjpeg").arg("-f").arg("image2");
    command.arg((folder / fmt::format("{}-film-%02d.jpg{}", id, kTmp)).string());
    return command;
}

Result<std::vector<SnapshotAudioTrack>> snapshot_audio_tracks(const fs::path& ffmpeg, const fs::path& folder,
                                                              std::string_view id, const fs::path& video,
                                                              const std::vector<std::string>& audio_labels,
                                                              const std::vector<std::string>& app_track_labels) {
    const std::size_t count = audio_labels.size();
    if (count == 0) return std::vector<SnapshotAudioTrack>{};

    // The measurement only reads the video, so it runs beside the copy.
    std::optional<Result<ProcessOutput>> loudness;
    // Declared after `loudness`, which the thread writes to, and joined below before any return:
    // destroying a thread that is still joinable ends the program.
    std::thread measure;
    try {
        measure = std::thread([&] { loudness.emplace(run(loudness_command(ffmpeg, video, count))); });
    } catch (const std::system_error&) {
        // If no thread can be started, the measurement runs here first and the copy follows; the
        // result is the same, only later.
        loudness.emplace(run(loudness_command(ffmpeg, video, count)));
    }
    auto extracted = run(audio_extract_command(ffmpeg, folder, id, video, count));
    if (measure.joinable()) measure.join();

    if (!extracted) {
        // Some outputs may have been begun before the run failed, so the temporary files of all
        // tracks are removed.
        for (std::size_t n = 0; n < count; ++n) {
            remove_quietly(with_tmp(audio_path(folder, id, n)));
            remove_quietly(with_tmp(wave_path(folder, id, n)));
        }
        return std::move(extracted).error();
    }
    for (std::size_t n = 0; n < count; ++n) {
        // The sound is required: one missing track gives up all of them. The cleanup by prefix
        // also catches the ".tmp" files of tracks not yet renamed.
        if (!settle(audio_path(folder, id, n))) {
            AppError failure = AppError::ffmpeg(fmt::format("FFmpeg wrote no file for audio track {}.", n));
            remove_snapshot_audio(folder, id, failure);
            return failure;
        }
        // The result is ignored on purpose: a track without a waveform is still usable, and its
        // waveform is left unset below.
        settle(wave_path(folder, id, n));
    }

    std::vector<std::optional<double>> peaks(count);
    // A failed measurement is not an error; the peaks stay empty and no track is marked silent.
    if (loudness && *loudness) peaks = read_max_volumes((*loudness)->err, count);

    std::vector<SnapshotAudioTrack> tracks;
    for (std::size_t n = 0; n < count; ++n) {
        SnapshotAudioTrack track;
        track.label = audio_labels[n];
        track.path = audio_path(folder, id, n);
        const fs::path wave = wave_path(folder, id, n);
        if (regular_file_exists(wave)) track.waveform = wave;
        track.kind = audio_track_kind(audio_labels, app_track_labels, n);
        track.silent = peaks[n] && *peaks[n] <= kSilencePeakDb;
        tracks.push_back(std::move(track));
    }
    return tracks;
}

// Returns an empty list so that it can stand as the fallback value where the track list is
// expected. The error is accepted but not used.
std::vector<SnapshotAudioTrack> remove_snapshot_audio(const fs::path& folder, std::string_view id, const AppError&) {
    remove_files_with_prefix(folder, fmt::format("{}-audio-", id));
    remove_files_with_prefix(folder, fmt::format("{}-wave-", id));
    return {};
}

Result<std::vector<fs::path>> list_filmstrip_frames(const fs::path& folder, std::string_view prefix) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return AppError::io_errno(ec.value());
    std::vector<fs::path> frames;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The length check keeps prefix and ".jpg" from overlapping in a short name. Frames still
        // ending in ".jpg.tmp" do not match.
        if (is_valid_utf8(name) && name.rfind(prefix, 0) == 0 && name.size() >= prefix.size() + 4 &&
            name.compare(name.size() - 4, 4, ".jpg") == 0)
            frames.push_back(it->path());
    }
    return frames;
}

Result<std::vector<fs::path>> make_filmstrip(const fs::path& ffmpeg, const fs::path& folder, std::string_view id,
                                             double duration, const fs::path& video) {
    const std::string prefix = fmt::format("{}-film-", id);
    auto ran = run(filmstrip_command(ffmpeg, folder, id, duration, video));
    if (!ran) {
        remove_files_with_prefix(folder, prefix);
        return std::move(ran).error();
    }
    // The frames were written as "{id}-film-NN.jpg.tmp"; they take their names now.
    std::vector<fs::path> written;
    {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return AppError::io_errno(ec.value());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name.size() > kTmp.size() &&
                name.compare(name.size() - kTmp.size(), kTmp.size(), kTmp) == 0)
                written.push_back(it->path());
        }
    }
    for (const fs::path& tmp : written) {
        std::error_code ignored;
        fs::path final_path = tmp;
        // Without an argument this drops only the last extension: "{id}-film-01.jpg.tmp" becomes
        // "{id}-film-01.jpg".
        final_path.replace_extension();
        fs::rename(tmp, final_path, ignored);
    }
    KIVO_ASSIGN_OR_RETURN(std::vector<fs::path> frames, list_filmstrip_frames(folder, prefix));
    if (frames.empty()) return AppError::ffmpeg(std::string(kNoFilmstripFrames));
    // A directory listing has no set order. The two-digit numbers make text order the order in
    // time, up to 99 frames.
    std::sort(frames.begin(), frames.end());
    return frames;
}

std::vector<fs::path> remove_snapshot_filmstrip(const fs::path& folder, std::string_view id, const AppError&) {
    remove_files_with_prefix(folder, fmt::format("{}-film-", id));
    return {};
}

SnapshotMediaFiles make_snapshot_media(const fs::path& ffmpeg, const fs::path& folder, std::string_view id,
                                       const fs::path& video, double duration,
                                       const std::vector<std::string>& audio_labels,
                                       const std::vector<std::string>& app_track_labels) {
    std::optional<Result<std::vector<fs::path>>> frames;
    // The filmstrip runs beside the audio work. Its result goes into `frames`, which may be read
    // only after the join below; in the fallback without a thread it is filled before the audio
    // starts.
    const auto filmstrip = [&] { frames.emplace(make_filmstrip(ffmpeg, folder, id, duration, video)); };
    std::thread film;
    try {
        film = std::thread(filmstrip);
    } catch (const std::system_error&) {
        filmstrip();
    }
    auto audio = snapshot_audio_tracks(ffmpeg, folder, id, video, audio_labels, app_track_labels);
    if (film.joinable()) film.join();

    SnapshotMediaFiles files;
    files.audio = audio ? std::move(*audio) : remove_snapshot_audio(folder, id, audio.error());
    files.filmstrip = *frames ? std::move(**frames) : remove_snapshot_filmstrip(folder, id, frames->error());
    return files;
}

void make_snapshot_media_parts(const SnapshotMediaSource& source,
                               const std::function<void(const SnapshotMediaPart&)>& tell) {
    // Lets one part at a time check the video and call `tell`, so the callback is not entered
    // twice at once. It is usually called on a worker thread, where an exception leaving it would
    // end the program.
    std::mutex telling;
    // A part is told only while the snapshot's video is still there; otherwise what it wrote goes.
    const auto told = [&](SnapshotMediaPart part, const std::function<void()>& remove_own_files) {
        std::lock_guard lock(telling);
        if (!regular_file_exists(source.video)) return remove_own_files();
        part.id = source.id;
        if (tell) tell(part);
    };
    const auto filmstrip = [&] {
        auto frames = make_filmstrip(source.ffmpeg, source.folder, source.id, source.duration, source.video);
        SnapshotMediaPart part;
        part.filmstrip =
            frames ? std::move(*frames) : remove_snapshot_filmstrip(source.folder, source.id, frames.error());
        // A failed filmstrip is told as well, as an empty list, so the receiver learns that this
        // part is over.
        told(std::move(part), [&] { remove_snapshot_filmstrip(source.folder, source.id, AppError::cancelled()); });
    };
    const auto audio = [&] {
        auto tracks = snapshot_audio_tracks(source.ffmpeg, source.folder, source.id, source.video, source.audio_labels,
                                            source.app_track_labels);
        SnapshotMediaPart part;
        part.audio = tracks ? std::move(*tracks) : remove_snapshot_audio(source.folder, source.id, tracks.error());
        told(std::move(part), [&] { remove_snapshot_audio(source.folder, source.id, AppError::cancelled()); });
    };
    // Each part on a thread of its own that yields the processor to the player opening the video
    // meanwhile: the thread's FFmpeg runs inherit its lower priority. Without a thread the part
    // runs here, at the caller's priority.
    std::vector<std::thread> threads;
    const auto start = [&](const auto& work) {
        try {
            // The thread holds only a reference to `work`, which is valid because both lambdas and
            // all they capture live until the joins at the end.
            threads.emplace_back([&work] {
                (void)::setpriority(PRIO_PROCESS, 0, kMediaNiceness);
                work();
            });
        } catch (const std::system_error&) {
            work();
        }
    };
    start(filmstrip);
    start(audio);
    // Waits for both parts, so the function returns only when no thread still uses `source` or
    // `tell`.
    for (std::thread& thread : threads) thread.join();
}

}  // namespace kivo
