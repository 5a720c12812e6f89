// The capture settings, the application settings (with their hotkeys) and the page's pending action.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "apps/desktop/commands/hotkey_registry.hpp"
#include "core/base/text.hpp"
#include "core/settings/settings.hpp"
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
    const Args args(call.name, call.payload);
    KIVO_ARG(next,
             args.required("settings", [](const nlohmann::json& value) { return settings_from_json_value(value); }));
    const std::filesystem::path library_dir = next.libraryDir;
    run_job<Nothing>(
        call,
        [engine = state->engine, next = std::move(next)]() mutable -> Result<Nothing> {
            KIVO_TRY(check_server_addresses(engine->settings(), next));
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
    const Args args(call.name, call.payload);
    KIVO_ARG(next, args.required("settings",
                                 [](const nlohmann::json& value) { return app_settings_from_json_value(value); }));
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
