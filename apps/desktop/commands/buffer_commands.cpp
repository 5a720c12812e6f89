// Zuradi's commands: snapshots of the running buffer, the snapshot the engine kept, discarding,
// saving ranges, noise-reduced previews of one track, and the room left for the buffer.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "apps/desktop/app/event_names.hpp"
#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/forms/json_forms.hpp"
#include "core/review/export.hpp"
#include "core/review/save_range.hpp"
#include "core/review/snapshot.hpp"

namespace kivo::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMemoryCap = 4294967296;       // 4 GiB
constexpr std::uint64_t kAutoMemoryBytes = 536870912;  // 512 MiB

// Whether the review folder is on the page's asset scope in this run.
std::atomic<bool> review_folder_allowed{false};

void grant_review_folder(const Invocation& call, const Engine& engine) {
    if (review_folder_allowed.exchange(true)) return;
    // Made private before the grant makes it (a snapshot narrows it again in any case).
    (void)create_private_folder(engine.review_dir());
    if (call.app) allow_asset_dir(*call.app, engine.review_dir());
}

JsonResult<std::string> write_snapshot(const ReviewSnapshot& snapshot) {
    std::string out;
    KIVO_JSON_TRY(review_snapshot_to_json(snapshot, out));
    return out;
}

// The events of an opening Zuradi: the step its snapshot has begun, and each part of its media as
// it is made after the answer.
constexpr std::string_view kSnapshotProgressEvent = events::kSnapshotProgress;
constexpr std::string_view kSnapshotMediaEvent = events::kSnapshotMedia;

// A snapshot answered before its media, with what makes them.
struct OpenedSnapshot {
    Result<ReviewSnapshot> snapshot = AppError::cancelled();
    SnapshotMediaSource media;
};

// Makes the media of an answered snapshot on the blocking pool, each part told to the page as it
// is made.
void make_media_after_answer(const std::shared_ptr<AppHandle>& app, SnapshotMediaSource media) {
    runtime().spawn_blocking<Nothing>(
        [app, media = std::move(media)]() {
            make_snapshot_media_parts(media, [&](const SnapshotMediaPart& part) {
                auto text = snapshot_media_text(part);
                if (!text.ok()) {
                    log_target("kivo_lib::commands")
                        ->warn("snapshot media of {} not sent: {}", part.id, text.error().message);
                    return;
                }
                if (app) (void)app->emit(kSnapshotMediaEvent, text.value());
            });
            return Nothing{};
        },
        [](JobOutcome<Nothing>) {});
}

// The noise-reduced copy of one track of a snapshot, made once.
Result<fs::path> denoise_track(Engine& engine, const std::string& id, std::uint32_t track, std::uint8_t level) {
    const ToolsStatus tools = engine.tools();
    if (!tools.ffmpeg) return AppError::ffmpeg_missing();
    KIVO_TRY(check_snapshot_id(id));
    const int strength = level >= 2 ? 2 : 1;
    const fs::path folder = engine.review_dir();
    const fs::path source = folder / fmt::format("{}-audio-{}.m4a", id, track);
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return AppError::invalid(std::string(kSnapshotGone));
    const fs::path output = folder / fmt::format("{}-audio-{}-nr{}.m4a", id, track, strength);
    if (::stat(output.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return output;
    // Each call writes its own temporary file, so two equal calls never share one; the id prefix
    // lets a discard remove leftovers.
    const fs::path temporary = folder / fmt::format("{}-audio-{}-nr{}.{}.tmp", id, track, strength, new_ulid_string());
    const char* filter = strength == 1 ? "afftdn=nr=12:nf=-40:tn=1" : "highpass=f=80,afftdn=nr=24:nf=-30:tn=1";
    Command command(tools.ffmpeg->native(),
                    {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", source.native(), "-af", filter,
                     "-c:a", "aac", "-b:a", "160k", "-f", "mp4", temporary.native()});
    command.in = Stdio::Null;
    if (auto run = run_to_completion(std::move(command)); !run.ok()) {
        remove_path(temporary);
        return std::move(run).error();
    }
    if (::rename(temporary.c_str(), output.c_str()) != 0) {
        const int error = errno;
        remove_path(temporary);
        return AppError::io_errno(error);
    }
    return output;
}

}  // namespace

void buffer_room(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    call.responder.ok_json(buffer_room_text({free_space(state->engine->cache_dir()), kMemoryCap, kAutoMemoryBytes}));
}

void buffer_kept(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const auto kept = state->engine->kept_snapshot();
    if (!kept) return call.responder.ok_json("null");
    grant_review_folder(call, *state->engine);
    auto text = write_snapshot(*kept);
    if (!text.ok()) return call.responder.error_text(text.error().message);
    call.responder.ok_json(std::move(text).value());
}

void buffer_snapshot(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    auto engine = state->engine;
    // Each step is told to the page as it begins, so that opening a long buffer shows how far it is.
    SnapshotProgress progress;
    if (call.app)
        progress = [app = call.app](std::string_view step, int number, int steps) {
            (void)app->emit(kSnapshotProgressEvent, snapshot_progress_text(step, number, steps));
        };
    // The answer comes as soon as the video can be played; the audio rows and the film strip follow
    // in "kivo://snapshot-media" events.
    runtime().spawn_blocking<OpenedSnapshot>(
        [engine, progress]() {
            OpenedSnapshot opened;
            opened.snapshot = take_buffer_snapshot(*engine, kSnapshotLimitSeconds, nullptr, progress, &opened.media);
            return opened;
        },
        [call = std::make_shared<Invocation>(std::move(call)), engine](JobOutcome<OpenedSnapshot> outcome) {
            JobOutcome<Result<ReviewSnapshot>> answer;
            answer.failure = std::move(outcome.failure);
            if (outcome.completed()) answer.value.emplace(std::move(outcome.value->snapshot));
            const bool made = answer.completed() && answer.value->ok();
            if (made) grant_review_folder(*call, *engine);
            answer_outcome<ReviewSnapshot>(call->responder, answer, write_snapshot);
            if (made) make_media_after_answer(call->app, std::move(outcome.value->media));
        });
}

void buffer_discard(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    run_job<Nothing>(
        call,
        [engine = state->engine, id]() -> Result<Nothing> {
            engine->discard_kept_snapshot(id);
            // An id that could not name a snapshot touches nothing and is no error.
            if (check_snapshot_id(id).ok()) remove_files_with_prefix(engine->review_dir(), id);
            return Nothing{};
        },
        write_null);
}

void buffer_save_range(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    KIVO_ARG(start, args.required<double>("start"));
    KIVO_ARG(end, args.required<double>("end"));
    KIVO_ARG(precise, args.required<bool>("precise"));
    KIVO_ARG(displays, args.optional<std::vector<std::string>>("displays"));
    KIVO_ARG(audio, args.optional<std::vector<std::uint32_t>>("audio"));
    KIVO_ARG(mix_from, args.optional<std::vector<std::uint32_t>>("mixFrom"));
    KIVO_ARG(denoise, args.optional<DenoiseList>("denoise"));
    KIVO_ARG(gain, args.optional<GainList>("gain"));
    run_job<LibraryItem>(
        call,
        [engine = state->engine, id, start, end, precise, displays, audio, mix_from,
         denoise = denoise.value_or(DenoiseList{}), gain = gain.value_or(GainList{})]() {
            return save_range(*engine, id, precise, displays, start, end, audio, mix_from, denoise, gain);
        },
        write_item);
}

void buffer_denoise_track(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    KIVO_ARG(track, args.required<std::uint32_t>("track"));
    KIVO_ARG(level, args.required<std::uint8_t>("level"));
    run_job<fs::path>(
        call, [engine = state->engine, id, track, level]() { return denoise_track(*engine, id, track, level); },
        path_text);
}

}  // namespace kivo::commands
