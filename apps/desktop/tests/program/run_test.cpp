// The program's start-up switches and exit policy without a display.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/program/setup_hooks.hpp"
#include "apps/desktop/shell/config.hpp"
#include "apps/desktop/shell/placement.hpp"
#include "apps/desktop/shell/placement_internal.hpp"
#include "apps/desktop/shell/shell.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

using testing::TempDir;

TEST(StartUp, AutostartCountsOnlyAsAWholeArgumentAfterTheProgram) {
    // The first argument is taken as the program's name and never matched, so a lone "--autostart"
    // gives false. The rest are compared whole and with case, at any position, and a repeated
    // switch does no harm.
    struct Case {
        std::vector<std::string> args;
        bool autostart;
    } cases[] = {
        {{"kivo"}, false},
        {{"kivo", "--autostart"}, true},
        {{"--autostart"}, false},
        {{"kivo", "--Autostart"}, false},
        {{"kivo", "--autostart=1"}, false},
        {{"kivo", "-autostart"}, false},
        {{"kivo", "x", "--autostart", "--autostart"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(launched_with_autostart(c.args), c.autostart);
}

TEST(ExitPolicy, RequestsWithACodePassOthersOnlyWhenQuitting) {
    TempDir dir;
    auto shell = Shell::create(ShellOptions{});
    using Kind = RunEvent::Kind;
    // A request passes if it has a code, if the state is quitting, or if no state is registered
    // yet. Only the last row is held back: registered, not quitting, no code.
    struct Case {
        bool registered, quitting;
        std::optional<int> code;
        bool passes;
    } cases[] = {
        {true, false, 0, true},           {true, false, kRestartExitCode, true}, {false, false, std::nullopt, true},
        {true, true, std::nullopt, true}, {true, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Stays null in the unregistered case, which stands for an exit asked for before setup has
        // put a state in place.
        std::shared_ptr<AppState> state;
        if (c.registered) {
            state = std::make_shared<AppState>();
            state->quitting = c.quitting;
        }
        // The handler answers through the event itself: it sets prevented to hold the exit back,
        // so passing is read as its absence.
        RunEvent request{Kind::ExitRequested, c.code};
        on_run_event(*shell, state, request);
        EXPECT_EQ(!request.prevented, c.passes) << c.registered << c.quitting << c.code.value_or(-1);
    }
    // The exit work saves the placement with force, even right after another save.
    auto state = std::make_shared<AppState>();
    state->window.path = dir / "window-state.json";
    *state->window.geometry.lock() = Geometry{1, 2, 3, 4, false};
    // This unforced save comes first so that the exit save follows it at once. The file must end
    // up with 5, 6, 7, 8 and true, not with the first geometry.
    save_window_placement(state->window, false);
    *state->window.geometry.lock() = Geometry{5, 6, 7, 8, true};
    RunEvent exit{Kind::Exit, 0};
    on_run_event(*shell, state, exit);
    EXPECT_EQ(testing::slurp(dir / "window-state.json"), geometry_to_json({5, 6, 7, 8, true}));
    // Exit can also arrive with no state at all. There is nothing to compare here; the handler
    // only has to return without touching the null pointer.
    RunEvent exit_before_setup{Kind::Exit, std::nullopt};
    on_run_event(*shell, nullptr, exit_before_setup);
}

}  // namespace
}  // namespace kivo::shell
