/*
 * Turns session folders left behind by an earlier run into library recordings and clears away
 * those that hold nothing to recover. recover_sessions lists the folders first, then takes them
 * one at a time: plan_recovery reads recording.json and the files on disk and answers delete, keep
 * or recover without changing anything. For a recovery, the output paths are made, the inputs are
 * joined into them, and the results are added to the library, strictly in that order. The session
 * folder is deleted only after all of this succeeded, so a failure leaves the source files for
 * another try. FFmpeg, the library and the user warning are reached through RecoveryServices, so
 * the sequence itself depends on none of them directly.
 */
#include "core/buffer/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/base/fsutil.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/recording.hpp"
#include "core/buffer/recovery_internal.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/segments.hpp"

namespace kivo {

namespace fs = std::filesystem;

// Gathers the whole list before the caller acts on it, so folders deleted during recovery cannot
// disturb a running directory iteration. The order is whatever the file system yields. A sessions
// folder that cannot be opened, for example because it does not exist yet, gives an empty list.
std::vector<fs::path> list_session_folders(const fs::path& sessions_dir, const std::optional<fs::path>& spared) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(sessions_dir, ec);
    if (ec) return folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        if (!entry.path().filename().native().starts_with(kSessionFolderPrefix)) continue;
        std::error_code type_ec;
        // An entry whose type cannot be read is passed over like a plain file; it does not end the
        // listing.
        if (!entry.is_directory(type_ec) || type_ec) continue;
        if (spared) {
            std::error_code same_ec;
            // The plain comparison settles identical spellings without touching the disk;
            // equivalent also catches the same folder reached through another spelling, such as a
            // symbolic link.
            if (entry.path() == *spared || fs::equivalent(entry.path(), *spared, same_ec)) continue;
        }
        folders.push_back(entry.path());
    }
    // An error while moving to the next entry ends the loop and is reported here; the folders
    // found before it are still returned.
    if (ec) spdlog::warn("Listing the sessions folder stopped early: {}", ec.message());
    return folders;
}

// The result's order is the playback order: parts as recording.json lists them, then loose
// segments by number. An empty list means that the checks worked and nothing is left, which leads
// to deletion, while nullopt means that a check failed, which keeps the folder. The two must not
// be mixed up.
std::optional<std::vector<std::string>> recovery_inputs(const fs::path& session_dir, const Recording& recording) {
    std::vector<std::string> inputs;
    for (const auto& part : recording.parts) {
        if (!is_part_name(part)) continue;  // the reader refuses these; never joined to a path
        struct stat info {};
        if (::stat((session_dir / part).c_str(), &info) != 0) {
            // Only these two errors prove that the part is absent (ENOTDIR when a leading path
            // component is not a folder). Any other error, such as EACCES, says nothing about the
            // part, so the whole answer becomes nullopt.
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return std::nullopt;
        }
        if (S_ISREG(info.st_mode)) inputs.push_back(part);
    }
    // The scan ends quietly on a listing error; a folder that cannot be listed at all must not
    // pass for one without segments.
    std::error_code ec;
    fs::directory_iterator probe(session_dir, ec);
    if (ec) return std::nullopt;
    std::vector<std::pair<std::string, std::uint64_t>> segments;
    for (auto& item : scan_segments(session_dir, recording)) segments.push_back(item);
    // Sorts by the number and not by the name: segments found as 10, 9, 11 are joined as 9, 10,
    // 11.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    for (auto& segment : segments) inputs.push_back(std::move(segment.first));
    return inputs;
}

RecoveryPlan plan_recovery(const fs::path& session_dir) {
    RecoveryPlan plan;
    RecordingFile file = read_recording_file(session_dir);
    switch (file.state) {
        case RecordingFile::State::Missing:
            plan.action = RecoveryPlan::Action::Delete;
            plan.reason = "no recording.json";
            return plan;
        case RecordingFile::State::Invalid:
            plan.action = RecoveryPlan::Action::Delete;
            plan.reason = "recording.json is not a recording: " + file.detail;
            return plan;
        case RecordingFile::State::Unreadable:
            plan.action = RecoveryPlan::Action::Keep;
            plan.reason = "recording.json could not be read: " + file.detail;
            return plan;
        case RecordingFile::State::Found: break;
    }
    // Must run before the recording is moved into the plan below, since it reads the recording
    // from the file result.
    auto inputs = recovery_inputs(session_dir, *file.recording);
    if (!inputs) {
        plan.action = RecoveryPlan::Action::Keep;
        plan.reason = "the recording's files could not be checked";
        return plan;
    }
    if (inputs->empty()) {
        plan.action = RecoveryPlan::Action::Delete;
        plan.reason = "nothing of the recording is left";
        return plan;
    }
    plan.action = RecoveryPlan::Action::Recover;
    plan.recording = std::move(file.recording);
    plan.inputs = std::move(*inputs);
    return plan;
}

// Makes one output per display only from two display names on; with none or one, a single output
// takes everything. Three names give indexes 0, 1 and 2, each later matched to the video stream of
// that number. The first output takes over the recording's id and the others get new ones. The
// first path that cannot be made ends the call with its error.
Result<std::vector<RecoveryOutput>> recovery_outputs(const Recording& recording, const RecordingPathMaker& media_path) {
    std::vector<RecoveryOutput> outputs;
    const std::size_t displays = recording.separate_displays.size();
    const bool separate = displays >= 2;
    const std::size_t count = separate ? displays : 1;
    for (std::size_t i = 0; i < count; ++i) {
        RecoveryOutput output;
        output.separate = separate;
        output.index = i;
        output.id = i == 0 ? recording.id : new_ulid_string();
        KIVO_ASSIGN_OR_RETURN(output.path, media_path(output.id));
        outputs.push_back(std::move(output));
    }
    return outputs;
}

// Swaps each "T" for a space and drops trailing "Z"s, so a start time ending in "T10:20:30Z" ends
// in " 10:20:30" in the title. The text is not parsed, so an unusual one passes through otherwise
// unchanged.
std::string recovered_title(std::string_view started_at) {
    std::string started(started_at);
    std::replace(started.begin(), started.end(), 'T', ' ');
    while (!started.empty() && started.back() == 'Z') started.pop_back();
    return "Recovered recording " + started;
}

std::string recovery_warning(const AppError& error) {
    return "Could not recover a previous recording: " + error_message(error);
}

// The last input is the newest and the likeliest to have been cut short when the program ended, so
// a failed join is tried once more without it: inputs A, B, C are retried as A, B. With a single
// input nothing would remain, so the first error is returned. If the second try fails too, its
// error is the one returned.
Status join_with_retry(std::vector<std::string> inputs,
                       const std::function<Status(const std::vector<std::string>&)>& join) {
    Status first = join(inputs);
    if (first.ok() || inputs.empty()) return first;
    inputs.pop_back();
    if (inputs.empty()) return first;
    return join(inputs);
}

namespace {

// The join over FFmpeg: one stream-copy run in the session folder (output i takes video stream i and
// every audio stream when the outputs are separate, everything otherwise).
Status join_recovered(const fs::path& ffmpeg, const fs::path& session_dir, const std::vector<std::string>& inputs,
                      const std::vector<RecoveryOutput>& outputs) {
    std::vector<OutputFile> files;
    files.reserve(outputs.size());
    for (const auto& output : outputs)
        files.push_back(OutputFile{output.separate ? VideoSource::copy_stream(static_cast<std::uint32_t>(output.index))
                                                   : VideoSource::copy_all(),
                                   output.path});
    return concat_save(ffmpeg, session_dir, inputs, files);
}

// Adds the outputs to the library as recordings, in order; output i is titled with the title,
// " — " and display name i while names remain, else with the title. When adding one fails, its
// file and those of the outputs after it are deleted and the error is the answer.
Result<std::vector<LibraryItem>> add_recovered_outputs(Library& library, const std::vector<RecoveryOutput>& outputs,
                                                       const std::string& title,
                                                       const std::vector<std::string>& display_names) {
    std::vector<LibraryItem> items;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::string item_title = title;
        if (i < display_names.size()) item_title += " \xE2\x80\x94 " + display_names[i];
        auto added = library.add_item(ItemKind::Recording, outputs[i].id, outputs[i].path, std::move(item_title));
        if (!added.ok()) {
            // The session folder still holds the recording; these files would only be strays.
            for (std::size_t j = i; j < outputs.size(); ++j) {
                std::error_code ec;
                fs::remove(outputs[j].path, ec);
            }
            return std::move(added).error();
        }
        items.push_back(std::move(added).value());
    }
    return items;
}

}  // namespace

// The closures hold the library by reference, so it must outlive the returned services. An empty
// announce is allowed and simply skipped.
RecoveryServices library_recovery_services(Library& library, std::function<std::optional<fs::path>()> ffmpeg,
                                           std::function<void(const LibraryItem&)> announce,
                                           std::function<void(const std::string&)> warn) {
    RecoveryServices services;
    services.ffmpeg = std::move(ffmpeg);
    services.media_path = [&library](std::string_view stem) {
        return library.media_path(ItemKind::Recording, stem, "mp4");
    };
    services.join = join_recovered;
    services.add_to_library = [&library, announce = std::move(announce)](
                                  const std::vector<RecoveryOutput>& outputs, const std::string& title,
                                  const std::vector<std::string>& names) -> Status {
        // Returns early on an error, so no item is announced unless all outputs of the recording
        // were added.
        KIVO_ASSIGN_OR_RETURN(auto items, add_recovered_outputs(library, outputs, title, names));
        if (announce)
            for (const auto& item : items) announce(item);
        return {};
    };
    services.warn = std::move(warn);
    return services;
}

namespace {

void delete_session_folder(const fs::path& folder) {
    // recording.json first: should the rest not go, what stays is a leftover, not a recording
    // that a later run would recover a second time from fewer files.
    ::unlink((folder / kRecordingFileName).c_str());
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Expects a plan whose action is Recover, as the recording is dereferenced unchecked. The search
// for FFmpeg comes first, so that its absence is reported before any output is prepared.
Status recover_one(const fs::path& folder, const RecoveryPlan& plan, const RecoveryServices& services) {
    const Recording& recording = *plan.recording;
    const auto ffmpeg = services.ffmpeg ? services.ffmpeg() : std::nullopt;
    if (!ffmpeg) return AppError::ffmpeg_missing();
    KIVO_ASSIGN_OR_RETURN(auto outputs, recovery_outputs(recording, services.media_path));
    // Both tries of the join write to the same outputs; only the input list differs. The plan's
    // own list stays whole because join_with_retry works on a copy.
    KIVO_TRY(join_with_retry(plan.inputs, [&](const std::vector<std::string>& inputs) {
        return services.join(*ffmpeg, folder, inputs, outputs);
    }));
    // Uses the same threshold of two as recovery_outputs, so a single output keeps the plain title
    // even if one display name is stored.
    const std::vector<std::string> names =
        recording.separate_displays.size() >= 2 ? recording.separate_displays : std::vector<std::string>{};
    KIVO_TRY(services.add_to_library(outputs, recovered_title(recording.started_at), names));
    return {};
}

}  // namespace

void recover_sessions(const fs::path& sessions_dir, const std::optional<fs::path>& spared,
                      const RecoveryServices& services) {
    for (const auto& folder : list_session_folders(sessions_dir, spared)) {
        const RecoveryPlan plan = plan_recovery(folder);
        switch (plan.action) {
            case RecoveryPlan::Action::Delete:
                spdlog::info("Removing leftover session folder {}: {}", utf8_lossy(folder.filename().native()),
                             plan.reason);
                delete_session_folder(folder);
                // Continues the loop over the folders, not the switch; only the Recover case
                // breaks out of the switch and reaches the code below.
                continue;
            case RecoveryPlan::Action::Keep:
                spdlog::warn("Keeping session folder {} for a later start: {}", utf8_lossy(folder.filename().native()),
                             plan.reason);
                continue;
            case RecoveryPlan::Action::Recover: break;
        }
        const Status recovered = recover_one(folder, plan, services);
        if (!recovered.ok()) {
            spdlog::warn("Recovering {} failed: {}", utf8_lossy(folder.filename().native()), recovered.error().debug());
            if (services.warn) services.warn(recovery_warning(recovered.error()));
            // Ends the whole run and not just this folder, so a lasting cause such as a missing
            // FFmpeg gives one warning instead of one per folder.
            return;
        }
        // Reached only once the outputs are in the library; deleting earlier would lose the
        // recording if a step failed.
        delete_session_folder(folder);
    }
}

}  // namespace kivo
