// The capture settings, the application settings (with their hotkeys) and the page's pending action.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "apps/desktop/commands/hotkey_registry.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/program_check.hpp"
#include "core/base/text.hpp"
#include "core/capture/ffmpeg_tools.hpp"
#include "core/settings/settings.hpp"
#include "core/share/s3.hpp"
#include "core/share/url.hpp"

namespace kivo::commands {

namespace {

// An account server address that is new, or changed, must pass the rule for typed addresses before
// anything is saved; addresses already saved are left as they are, so that an old one never stops
// other changes. Blank ones are dropped by the normalisation.
Status check_server_addresses(const Settings& current, const Settings& next) {
    for (const TargetConfig& target : next.targets) {
        const auto* server = std::get_if<TargetConfig::Kivo>(&target.target);
        if (!server || trim_unicode(server->baseUrl).empty()) continue;
        const bool saved = std::any_of(current.targets.begin(), current.targets.end(), [&](const TargetConfig& t) {
            const auto* before = std::get_if<TargetConfig::Kivo>(&t.target);
            return before && before->id == server->id && before->baseUrl == server->baseUrl;
        });
        if (!saved) KIVO_TRY(validate_target_url(server->baseUrl));
    }
    return {};
}

// The page names a library folder only as the user picked it: a new one must be the folder an open
// dialog returned (its grant serves this one change) or the default. A relative path would be
// taken from the program's working folder, so none is accepted, changed or not.
Status check_library_dir(AppHandle* app, const Settings& current, const Settings& next) {
    const std::filesystem::path& dir = next.libraryDir;
    if (dir.native().empty()) return {};  // the settings' own rules answer "Choose a library folder."
    if (!dir.is_absolute()) return AppError::invalid("The library folder must be a full path, starting with \"/\".");
    if (same_path(dir, current.libraryDir) || dir == default_library_dir()) return {};
    if (app && app->user_path(PathUse::Folder, dir)) return {};
    return AppError::invalid("Choose the library folder in the folder dialog.");
}

// A new FFmpeg program is run at once (its version, encoders, devices and filters are asked), so
// only a program that no one but the user and the system can change is taken: its whole path is
// checked, as every start checks it again. An ffprobe beside it is run too, and checked the same way.
Status check_ffmpeg_path(const Settings& current, const Settings& next) {
    if (!next.ffmpegPath || next.ffmpegPath->native().empty()) return {};
    if (same_optional_path(current.ffmpegPath, next.ffmpegPath)) return {};
    const std::filesystem::path& program = *next.ffmpegPath;
    KIVO_TRY(open_checked_program(program, kChosenFfmpegLabel));
    std::error_code ec;
    const std::filesystem::path ffprobe = program.parent_path() / "ffprobe";
    if (std::filesystem::is_regular_file(ffprobe, ec)) KIVO_TRY(open_checked_program(ffprobe, kChosenFfprobeLabel));
    return {};
}

// An S3 target that is new, or changed, must be one the uploader accepts (its endpoint, public base
// URL, bucket and prefix), refused with the uploader's own words, so that it never fails only at
// the first upload. Its secret lives in the keyring and is not part of this check.
Status check_s3_targets(const Settings& current, const Settings& next) {
    for (const TargetConfig& target : next.targets) {
        const auto* bucket = std::get_if<TargetConfig::S3>(&target.target);
        if (!bucket) continue;
        const bool saved = std::any_of(current.targets.begin(), current.targets.end(), [&](const TargetConfig& t) {
            const auto* before = std::get_if<TargetConfig::S3>(&t.target);
            return before && *before == *bucket;
        });
        if (saved) continue;
        auto uploader = S3Uploader::create(*bucket, "not the secret");
        if (!uploader.ok()) return std::move(uploader).error();
    }
    return {};
}

void answer_reply(const Responder& responder, const CommandReply& reply) {
    if (reply.ok)
        responder.ok_json(reply.json);
    else
        responder.error_object(nlohmann::json::parse(reply.json));
}

}  // namespace

void get_settings(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    auto text = settings_to_json(state->engine->settings());
    if (!text.ok()) return call.responder.error_text(text.error().message);
    call.responder.ok_json(std::move(text).value());
}

void update_settings(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(next, args.required<Settings>("settings"));
    const std::filesystem::path library_dir = next.libraryDir;
    run_job<Nothing>(
        call,
        [app = call.app, engine = state->engine, next = std::move(next)]() mutable -> Result<Nothing> {
            const Settings current = engine->settings();
            KIVO_TRY(check_library_dir(app.get(), current, next));
            KIVO_TRY(check_ffmpeg_path(current, next));
            KIVO_TRY(check_server_addresses(current, next));
            KIVO_TRY(check_s3_targets(current, next));
            KIVO_TRY(engine->apply_settings(std::move(next)));
            return Nothing{};
        },
        [app = call.app, engine = state->engine, library_dir](const Nothing&) {
            // The page may load the library's media from its (possibly new) folder.
            if (app) allow_library_media(*app, library_dir);
            return settings_to_json(engine->settings());
        });
}

void get_app_settings(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const AppSettings copy = state->settings.lock()->clone();
    answer_reply(call.responder, respond_app_settings(copy));
}

void update_app_settings(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(next, args.required<AppSettings>("settings"));
    if (auto checked = check_ui_preferences(next); !checked.ok()) return call.responder.error(checked.error());
    if (auto parsed = parse_bindings(next.hotkeys); !parsed.ok()) return call.responder.error(parsed.error());

    HotkeyRegistry& registry = hotkey_registry_of(*call.app);
    auto current = state->settings.lock();  // held until the new record is in place
    if (next.launchAtLogin)
        return call.responder.error(
            AppError::unsupported("Starting with the computer is only available on Windows for now."));

    std::optional<Bindings> previous;
    if (!(next.hotkeys == current->hotkeys)) {
        previous = registry.current_bindings();
        if (auto applied = apply_bindings(registry, next.hotkeys); !applied.ok())
            return call.responder.error(applied.error());
    }
    if (auto saved = save_app_settings(next, state->app_settings_path); !saved.ok()) {
        // Put back exactly what was registered before, not a re-parse of the stored texts.
        if (previous) restore_bindings(registry, *previous);
        return call.responder.error(saved.error());
    }
    *current = next.clone();
    answer_reply(call.responder, respond_app_settings(next));
}

void take_pending_ui_action(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const std::optional<std::string> action = take_pending_ui(state->window);
    log_target("kivo_lib::commands")
        ->info("pending UI action taken: {}", action ? fmt::format("Some(\"{}\")", *action) : std::string("None"));
    call.responder.ok_json(action ? nlohmann::json(*action).dump() : std::string("null"));
}

}  // namespace kivo::commands
