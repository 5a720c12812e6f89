// The FFmpeg tool report, its refresh, and the automatic install this platform does not offer.
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/capture/encoder.hpp"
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

// The H.264 encoders FFmpeg lists and whether each works here, with the reason of one that does
// not: [{"encoder", "available", "reason"}], in FFmpeg's order. The first call runs the test
// encodes that have not run yet; later ones answer from what was learned. With `testedOnly` true
// no test runs: only the encoders tested already are answered.
void encoder_status(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(tested_only, args.optional<bool>("testedOnly"));
    run_job<std::vector<EncoderVerdict>>(
        call,
        [engine = state->engine, tested_only]() -> Result<std::vector<EncoderVerdict>> {
            if (tested_only.value_or(false)) return tested_encoder_verdicts(engine->encoder_tests(), engine->tools());
            return encoder_verdicts(engine->encoder_tests(), engine->tools());
        },
        [](const std::vector<EncoderVerdict>& verdicts) -> JsonResult<std::string> {
            nlohmann::json list = nlohmann::json::array();
            for (const EncoderVerdict& verdict : verdicts)
                list.push_back(
                    {{"encoder", verdict.encoder}, {"available", verdict.available}, {"reason", verdict.reason}});
            return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        });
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
