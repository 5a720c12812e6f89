// The FFmpeg tool report, its refresh, and the automatic install this platform does not offer.
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/forms/capture_forms.hpp"

namespace kivo::commands {

namespace {

constexpr std::string_view kInstallUnsupported =
    "Automatic FFmpeg install is only available on Windows x64. Install FFmpeg with your package manager.";

}  // namespace

void get_tools(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<ToolsStatus>(
        call, [engine = state->engine]() -> Result<ToolsStatus> { return engine->tools(); }, tools_text);
}

void refresh_tools(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<ToolsStatus>(
        call, [engine = state->engine]() -> Result<ToolsStatus> { return engine->reprobe_tools(); }, tools_text);
}

void install_ffmpeg(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    InstallCancelFlag flag;
    {
        auto slot = state->ffmpeg_install.lock();
        if (*slot) return call.responder.error(AppError::invalid("FFmpeg is already being installed."));
        flag = std::make_shared<std::atomic<bool>>(false);
        *slot = flag;
    }
    run_job<ToolsStatus>(
        call,
        [app = call.app, state, flag]() -> Result<ToolsStatus> {
            UiJobGuard guard(app);
            // Nothing to download here; the cancel flag is never read on this platform.
            (void)flag;
            state->ffmpeg_install.lock()->reset();
            return AppError::unsupported(std::string(kInstallUnsupported));
        },
        tools_text);
}

void cancel_ffmpeg_install(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    {
        auto slot = state->ffmpeg_install.lock();
        if (*slot) (*slot)->store(true);
    }
    call.responder.ok_json("null");
}

}  // namespace kivo::commands
