// run(): the program from its first line to its exit. Kept apart from the set-up hooks
// (setup_hooks.cpp) because it alone needs the embedded page table (tests link the hooks without a
// page build).
#include "apps/desktop/program/run.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <gtk/gtk.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/dispatcher.hpp"
#include "apps/desktop/program/hide_to_tray.hpp"
#include "apps/desktop/program/main_window.hpp"
#include "apps/desktop/program/setup_hooks.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/page_files.hpp"
#include "apps/desktop/shell/updater.hpp"
#include "core/audio/sound_messages.hpp"
#include "core/base/leak_check.hpp"

namespace kivo {

// ---- run ---------------------------------------------------------------------------------------

namespace {

struct ContextJob {
    const shell::PageFiles* files;
    shell::Context context;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    job->context = shell::build_context(*job->files);
    return nullptr;
}

[[noreturn]] void end_now(int code) {
    spdlog::default_logger()->flush();
    std::fflush(nullptr);
    check_leaks_before_exit();
    ::_exit(code);
}

// The soft limit on open descriptors is often 1024, kept low for old programs that use select();
// we use poll everywhere, and GLib, WebKit, FFmpeg's pipes and the loopback servers share the one
// table, so running out would end the program in a library's fatal error. Raise it to the hard
// limit, which the system set for us.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void run(int argc, char** argv) {
    shell::start_mark("main");
    raise_descriptor_limit();
    // Before any thread starts (it sets environment variables) and before ALSA opens anything.
    quiet_sound_libraries();
    std::vector<std::string> args(argv, argv + argc);

    // The configuration, built on a thread of its own with an 8 MiB stack.
    ContextJob job{&shell::embedded_page_files(), {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8388608);
    pthread_t thread;
    if (int error = pthread_create(&thread, &attributes, build_context_thread, &job); error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        ::_exit(1);
    }
    pthread_attr_destroy(&attributes);
    if (pthread_join(thread, nullptr) != 0) ::_exit(1);
    shell::start_mark("configuration built");

    std::shared_ptr<AppState> no_state;
    auto app_slot = std::make_shared<std::shared_ptr<ShellAppHandle>>();
    auto state_of = [app_slot] { return *app_slot ? (*app_slot)->state() : nullptr; };

    shell::ShellOptions options;
    options.context = std::move(job.context);
    shell::UpdaterSettings updater;
    updater.config = options.context.updater;
    updater.current_version = options.context.version;
    options.updater = shell::updater_commands(std::move(updater));
    options.invoke = [](shell::Invocation& call) { return commands::invoke_handler(call); };
    options.on_second_instance = [state_of](shell::Shell& shell) { show_main_window(shell, state_of()); };
    options.on_run_event = [state_of](shell::Shell& shell, shell::RunEvent& event) {
        on_run_event(shell, state_of(), event);
    };
    options.on_window_event = [state_of](shell::Shell& shell, shell::WindowEvent& event) {
        on_main_window_event(shell, state_of(), event);
    };
    options.on_terminate_signal = [state_of](shell::Shell&) {
        if (auto state = state_of()) state->quitting = true;
    };
    options.setup = [app_slot, args](shell::Shell& shell) { return setup_app(shell, *app_slot, args); };

    auto shell = shell::Shell::create(std::move(options));
    // One instance per session: a second launch hands over and ends before anything else starts.
    if (!shell->register_instance()) ::_exit(0);
    shell::start_mark("instance registered");

    auto log_dir = shell::data_home();
    if (!log_dir) {
        std::fprintf(stderr, "error while building Kivo: no home folder for the log\n");
        ::_exit(1);
    }
    if (auto logging =
            shell::init_logging(*log_dir / shell->context().identifier / "logs", shell->context().product_name);
        !logging.ok()) {
        std::fprintf(stderr, "error while building Kivo: %s\n", logging.error().message().c_str());
        ::_exit(1);
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "error while building Kivo: cannot open the display\n");
        end_now(1);
    }
    shell::start_mark("gtk initialised");

    *app_slot = std::make_shared<ShellAppHandle>(shell);
    shell->set_app_handle(*app_slot);
    int code = shell->run();

    if (code == shell::kRestartExitCode) {
        shell->release_instance();
        spdlog::default_logger()->flush();
        std::fflush(nullptr);
        ::execv("/proc/self/exe", argv);
        log_target("kivo_lib")->error("could not start the program again: {}", std::strerror(errno));
    }
    end_now(code);
}

}  // namespace kivo
