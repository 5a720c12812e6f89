// Sharing a library item: the upload to an S3 bucket or a sharing server with its progress events
// and the record it leaves on the item, the wait for the server to finish processing, and taking a
// link off an item (deleting the server's copy where there is one).
#include <algorithm>

#include <fmt/format.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/account_access.hpp"
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/clip_wait.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "apps/desktop/commands/upload_progress.hpp"
#include "core/forms/json_forms.hpp"
#include "core/share/account.hpp"
#include "core/share/s3.hpp"
#include "core/share/uploader.hpp"

namespace kivo::commands {

namespace {

// Appends the record to the item and saves the index; announces the change after the lock.
Result<LibraryItem> record_upload(Engine& engine, const std::string& item_id, const std::string& target_id,
                                  const std::string& url, std::optional<std::string> remote_id) {
    const std::string uploaded_at = utc_timestamp(std::chrono::system_clock::now());
    Library& library = engine.library();
    LibraryItem copy;
    {
        // The item is looked up again under the guard, since an upload can run long enough for the
        // item to have been deleted after run_upload read it.
        KIVO_ASSIGN_OR_RETURN(Library::Guard index, library.lock_loaded());
        auto item = std::find_if(index->items.begin(), index->items.end(),
                                 [&](const LibraryItem& candidate) { return candidate.id == item_id; });
        if (item == index->items.end()) return AppError::invalid("That library item no longer exists.");
        item->uploads.push_back(UploadRecord{target_id, url, uploaded_at, std::move(remote_id)});
        copy = item->clone();
        KIVO_TRY(library.save_index(index));
    }
    library.notify_changed();
    return copy;
}

// Does the whole upload on the calling thread: it finds the target in the settings, reads the item
// and the stored key, builds the uploader that fits the kind of target, runs it and records the
// link. A step that fails ends the run with its error, so nothing is sent before target, item and
// key are all there, and no record is written for an upload that failed.
Result<UploadOutcome> run_upload(const AppState& state, const std::shared_ptr<AppHandle>& app, const std::string& id,
                                 const std::string& target_id, const UploadMeta& meta) {
    // A copy of the settings that has to stay alive to the end: target and kivo below point into
    // it.
    const Settings settings = state.engine->settings();
    const TargetConfig* target = nullptr;
    for (const TargetConfig& candidate : settings.targets)
        if (candidate.id() == target_id) {
            target = &candidate;
            break;
        }
    if (!target) return AppError::invalid("That upload target no longer exists.");

    KIVO_ASSIGN_OR_RETURN(const LibraryItem item, state.engine->library().get_item(id));
    KIVO_ASSIGN_OR_RETURN(const std::optional<SecretString> secret, read_target_key(target_id));
    const auto* kivo = std::get_if<TargetConfig::Kivo>(&target->target);
    if (!secret) {
        if (kivo)
            return AppError::invalid(
                fmt::format("No Kivo key is stored for \"{}\". Sign in under Settings → Kivo.", target->label()));
        return AppError::invalid(
            fmt::format("No secret key is stored for \"{}\". Add it in Settings.", target->label()));
    }
    std::shared_ptr<const DeviceKey> device_key = device_key_or_log();

    std::shared_ptr<Uploader> uploader;
    if (kivo) {
        // The client keeps its own type until the device key is set, and only then is moved into
        // the general uploader pointer.
        KIVO_ASSIGN_OR_RETURN(auto client, server_client_new(kivo->id, kivo->label, kivo->baseUrl, secret->str()));
        client->device_key = std::move(device_key);
        uploader = std::move(client);
    } else {
        device_key.reset();
        KIVO_ASSIGN_OR_RETURN(uploader, S3Uploader::create(std::get<TargetConfig::S3>(target->target), secret->str()));
    }

    // The callback shares ownership of the events object, so it stays valid for as long as the
    // uploader keeps the callback, and its memory of the last step carries over from one report to
    // the next.
    auto events = std::make_shared<UploadProgressEvents>(app, id, target_id);
    auto operation = uploader->upload(
        item, meta, [events](std::uint64_t uploaded, std::uint64_t total) { events->report(uploaded, total); });
    KIVO_ASSIGN_OR_RETURN(UploadOutcome outcome, operation->run());
    // Recorded only once the run has succeeded, with the address and clip id it answered;
    // remove_link later finds the record by that address.
    KIVO_TRY(record_upload(*state.engine, id, target_id, outcome.url, outcome.remoteId));
    return outcome;
}

// Takes the link off the item, deleting the server's copy first when the link belongs to a
// sharing server that is still set up and the record knows the server's clip id.
Result<LibraryItem> remove_link(const AppState& state, const std::string& id, const std::string& url) {
    Library& library = state.engine->library();
    KIVO_ASSIGN_OR_RETURN(const LibraryItem item, library.get_item(id));
    auto record = std::find_if(item.uploads.begin(), item.uploads.end(),
                               [&](const UploadRecord& candidate) { return candidate.url == url; });
    if (record == item.uploads.end()) return AppError::invalid("That link is no longer on this clip.");

    // A target that has since been taken out of the settings is no error here: the server step is
    // skipped and only the item's record goes. The same holds for a record without a remote id, as
    // there is nothing to name to the server.
    auto target = find_target(*state.engine, record->target);
    if (record->remote_id && target.ok()) {
        // Called for its check alone, the path itself is dropped: an id it refuses ends the
        // removal before the key is read.
        KIVO_TRY(clip_path(*record->remote_id));
        KIVO_ASSIGN_OR_RETURN(const std::optional<SecretString> key, read_target_key(record->target));
        if (!key) return AppError::invalid(fmt::format("Sign in to {} again to remove clips from it.", target->label));
        KIVO_ASSIGN_OR_RETURN(auto client,
                              server_client_new(record->target, target->label, target->base_url, key->str()));
        client->device_key = device_key_or_log();
        // The server's copy goes first. If that fails, the error returns here and the link stays
        // on the item, so the removal can be tried again; the other order would lose the id needed
        // to delete the copy.
        KIVO_TRY(delete_clip(*client, *record->remote_id));
    }
    return library.remove_upload(id, url);
}

}  // namespace

void upload(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    KIVO_ARG(meta, args.required<UploadMeta>("meta"));
    // Held until the work has ended, on every path; the page is answered after it is given back.
    auto guard = std::make_shared<std::optional<UiJobGuard>>();
    // Taken only after the arguments are read, so a call refused for a bad argument never holds
    // it.
    guard->emplace(call.app);
    run_job<UploadOutcome>(
        call,
        [state, app = call.app, guard, id = std::move(id), target_id = std::move(target_id),
         meta = std::move(meta)]() -> Result<UploadOutcome> {
            auto outcome = run_upload(*state, app, id, target_id, meta);
            guard->reset();
            return outcome;
        },
        upload_outcome_text);
}

// The test of a saved S3 target with its stored key: a small object put where uploads go, then
// fetched at its public link.
Result<S3TestOutcome> test_target(const AppState& state, const std::string& target_id) {
    // The target pointer points into this copy, which therefore has to outlive the test.
    const Settings settings = state.engine->settings();
    const TargetConfig::S3* target = nullptr;
    for (const TargetConfig& candidate : settings.targets)
        if (candidate.id() == target_id) {
            target = std::get_if<TargetConfig::S3>(&candidate.target);
            // Answered inside the loop, so that after it a null pointer can only mean that no
            // target has this id.
            if (!target) return AppError::invalid("Only S3 buckets are tested here.");
            break;
        }
    if (!target) return AppError::invalid("That upload target no longer exists.");
    KIVO_ASSIGN_OR_RETURN(const std::optional<SecretString> secret, read_target_key(target_id));
    if (!secret)
        return AppError::invalid(fmt::format("No secret key is stored for \"{}\". Add it in Settings.", target->label));
    KIVO_ASSIGN_OR_RETURN(auto uploader, S3Uploader::create(*target, secret->str()));
    return uploader->test();
}

void target_test(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    auto guard = std::make_shared<std::optional<UiJobGuard>>();
    guard->emplace(call.app);
    run_job<S3TestOutcome>(
        call,
        [state, guard, target_id = std::move(target_id)]() -> Result<S3TestOutcome> {
            auto outcome = test_target(*state, target_id);
            guard->reset();
            return outcome;
        },
        target_test_text);
}

// Works in up to three steps, each started from the callback of the one before: building the
// client on a blocking thread, waiting for the clip and, when processing failed, removing the link
// from the item. The responder is copied along, and each path answers once, with ready, timeout,
// failed or an error.
void kivo_wait_ready(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    KIVO_ARG(remote_id, args.required<std::string>("remoteId"));
    KIVO_ARG(url, args.required<std::string>("url"));
    using ClientResult = Result<std::shared_ptr<ServerClient>>;
    runtime().spawn_blocking<ClientResult>(
        [state, target_id = std::move(target_id)] { return account_client_for_target(*state, target_id); },
        [state, responder = call.responder, id = std::move(id), remote_id = std::move(remote_id),
         url = std::move(url)](JobOutcome<ClientResult> built) mutable {
            // Two layers can fail: the job may not complete, and then there is no result to look
            // at, or it completes with an error in its Result. The checks have to come in this
            // order.
            if (!built.completed())
                return responder.error(AppError::invalid("Background task failed: " + built.failure));
            if (!built.value->ok()) return responder.error(std::move(*built.value).error());
            wait_for_clip(runtime(), std::move(*built.value).value(), std::move(remote_id),
                          [state, responder, id, url](Result<WaitOutcome> outcome) {
                              if (!outcome.ok()) return responder.error(std::move(outcome).error());
                              if (outcome.value() == WaitOutcome::Ready) return responder.ok_json("\"ready\"");
                              if (outcome.value() == WaitOutcome::Timeout) return responder.ok_json("\"timeout\"");
                              // Neither ready nor timed out means the clip failed, so its link is
                              // taken off the item. A timeout or an error of the wait leaves the
                              // link in place.
                              runtime().spawn_blocking<Result<LibraryItem>>(
                                  [state, id, url] { return state->engine->library().remove_upload(id, url); },
                                  [responder](JobOutcome<Result<LibraryItem>> removed) {
                                      std::optional<std::string> failure;
                                      if (!removed.completed())
                                          failure = "Background task failed: " + removed.failure;
                                      else if (!removed.value->ok())
                                          failure = removed.value->error().message();
                                      // A link that could not be removed is only logged: the page
                                      // asked about the clip, and the answer to that is failed
                                      // either way.
                                      if (failure)
                                          log_target("kivo_lib::commands")
                                              ->warn("could not forget the failed Kivo upload: {}", *failure);
                                      responder.ok_json("\"failed\"");
                                  });
                          });
        });
}

void kivo_remove_upload(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    KIVO_ARG(url, args.required<std::string>("url"));
    // remove_link may have to call the server, so it runs as a job and not within the command
    // itself.
    run_job<LibraryItem>(
        call, [state, id = std::move(id), url = std::move(url)] { return remove_link(*state, id, url); }, write_item);
}

}  // namespace kivo::commands
