// The FFmpeg tool report, its refresh, and the automatic install this platform does not offer.
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/base/json_writer.hpp"

namespace kivo::commands {

namespace {

JsonResult<std::string> write_tools(const ToolsStatus& tools) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("ffmpeg").optional_path(tools.ffmpeg);
    w.key("ffprobe").optional_path(tools.ffprobe);
    w.key("version").optional_string(tools.version);
    w.key("encoders").string_list(tools.encoders);
    w.key("inputs").string_list(tools.inputs);
    w.end_object();
    KIVO_JSON_TRY(w.status());
    return out;
}

constexpr std::string_view kInstallUnsupported =
    "Automatic FFmpeg install is only available on Windows x64. Install FFmpeg with your package manager.";

}  // namespace

void get_tools(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<ToolsStatus>(call, [engine = state->engine]() -> Result<ToolsStatus> { return engine->tools(); },
                         write_tools);
}

void refresh_tools(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<ToolsStatus>(call, [engine = state->engine]() -> Result<ToolsStatus> { return engine->reprobe_tools(); },
                         write_tools);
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
        write_tools);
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
