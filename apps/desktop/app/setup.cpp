/*
 * Prepares everything the application needs before it runs: folders, settings, the engine and the
 * shared state. Set-up reads the application settings, clears old exports, creates the folders,
 * reads the capture settings and only then creates the engine, which reports its events through a
 * channel whose receiving end goes to the caller. An unreadable settings file does not stop the
 * start: defaults take its place and a note travels along. A folder that cannot be created does
 * stop it, with an error.
 */
#include "apps/desktop/app/setup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "apps/desktop/app/log.hpp"
#include "core/base/file_recovery.hpp"
#include "core/base/fsutil.hpp"
#include "core/review/snapshot.hpp"
#include "core/settings/settings.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
    // An empty HOME counts as unset; a path built on it would be relative to the working
    // directory.
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    return std::nullopt;
}

// $NAME when it holds an absolute path, else home / fallback.
std::optional<fs::path> xdg_base(const char* name, const char* fallback) {
    // A relative value is passed over and the fallback below HOME is used instead.
    if (const char* value = std::getenv(name); value && *value && fs::path(value).is_absolute()) return fs::path(value);
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / fallback;
}

}  // namespace

std::optional<AppDirs> resolve_app_dirs() {
    auto config = xdg_base("XDG_CONFIG_HOME", ".config");
    auto cache = xdg_base("XDG_CACHE_HOME", ".cache");
    // Both folders are needed. Without HOME this still succeeds when both variables hold absolute
    // paths.
    if (!config || !cache) return std::nullopt;
    return AppDirs{*config / std::string(kAppIdentifier), *cache / std::string(kAppIdentifier)};
}

Recovered<std::string> load_bytes_with_recovery(
    const fs::path& path, const std::function<std::optional<std::string>(std::string_view)>& check) {
    auto read = read_with_recovery(path, check);
    // A successful read can carry a note as well, so callers must look at the note even when they
    // get bytes.
    if (read.ok()) return {std::move(read->bytes), std::move(read->note)};
    // A read that may pass next time leaves the file where it is; this start uses the defaults.
    const auto& io = read.error().io_error();
    const std::string failure = io ? io->description() : read.error().message();
    return {std::nullopt, utf8_lossy(path.native()) + " could not be read (" + failure + "); using defaults."};
}

void prune_exports(const fs::path& exports_dir) {
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    fs::directory_iterator entries(exports_dir, error);
    // A missing exports folder ends up here too, which is normal before the first export.
    if (error) return;
    std::size_t removed = 0;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        // Each entry has its own error code, so a file that cannot be examined or removed is
        // skipped and the walk goes on.
        std::error_code entry_error;
        // symlink_status does not follow links, so a link is no regular file here and stays,
        // whatever it points to.
        const auto status = it->symlink_status(entry_error);
        if (entry_error || !fs::is_regular_file(status)) continue;
        const auto modified = it->last_write_time(entry_error);
        // A time in the future, as after a clock change, says nothing about the age, so the file
        // is kept.
        if (entry_error || modified > now) continue;
        // The limit is one day, and a file of exactly that age stays: 86,400 seconds is kept,
        // 90,000 is removed.
        if (now - modified <= std::chrono::seconds(86'400)) continue;
        if (fs::remove(it->path(), entry_error) && !entry_error) ++removed;
    }
    if (removed > 0)
        log_target("kivo_lib")->info("removed {} day-old export(s) from {}", removed, exports_dir.string());
}

Result<StateSetup> setup_state(const StateSetupOptions& options) {
    const AppDirs& dirs = options.dirs;
    auto log = log_target("kivo_lib");

    // Application settings.
    auto app_settings = load_with_recovery<AppSettings>(dirs.config_dir / "app-settings.json",
                                                        [](std::string_view text) { return read_app_settings(text); });

    prune_exports(dirs.cache_dir / "exports");

    auto [sender, receiver] = make_channel<EngineEvent>();

    std::error_code error;
    fs::create_directories(dirs.config_dir, error);
    // Folders that already exist are no error, so this returns only when the folder could not be
    // made.
    if (error) return AppError::io_errno(error.value());
    fs::create_directories(dirs.cache_dir / "sessions", error);
    if (error) return AppError::io_errno(error.value());
    // Review data left by an earlier run is cleared before the engine exists. The error is not
    // looked at, so leftovers do not stop the start.
    fs::remove_all(dirs.cache_dir / "review", error);

    // Capture settings.
    auto settings = load_with_recovery<Settings>(dirs.config_dir / "settings.json",
                                                 [](std::string_view text) { return parse_settings_json(text); });
    Settings loaded = settings.record ? std::move(*settings.record) : default_settings();
    // Runs on the defaults as well as on a file's values, so the engine gets normalized settings
    // either way.
    normalize_settings(loaded);

    EngineConfig config;
    config.data_dir = dirs.config_dir;
    config.cache_dir = dirs.cache_dir;
    config.settings = std::move(loaded);
    // This note goes in with the engine's configuration, while the one for the application
    // settings is put straight into the result below.
    if (settings.note) config.pending_notes.push_back(*settings.note);
    config.capture_backend = options.capture_backend;
    config.test_tones = options.test_tones;
    // The automatic-capture watcher keeps the buffer for review through the review module.
    config.snapshot_maker = snapshot_maker();
    // FFmpeg is looked for once something needs it, not before the window opens: its runs would
    // take the processor from the page's first drawing. The page shows "Detecting FFmpeg…" until
    // its get_tools is answered.
    config.find_tools_on_demand = true;
    // The last report is kept in the cache folder, so that a start with the same FFmpeg runs none.
    config.tools_report_file = dirs.cache_dir / "ffmpeg-tools.json";
    // std::function needs a callable that can be copied; behind a shared pointer the sender can be
    // held by each copy of the sink.
    auto shared_sender = std::make_shared<Sender<EngineEvent>>(std::move(sender));
    config.event_sink = [shared_sender](EngineEvent event) { (void)shared_sender->send(std::move(event)); };
    auto engine = Engine::create(std::move(config));
    // Read back from the engine, so the library folder logged and opened to the page is the one
    // the engine uses.
    const Settings applied = engine->settings();
    log->info("engine initialised: config {}, cache {}, library {}", dirs.config_dir.string(), dirs.cache_dir.string(),
              applied.libraryDir.string());

    if (options.app) allow_library_media(*options.app, applied.libraryDir);

    auto state = std::make_shared<AppState>();
    state->app_settings_path = dirs.config_dir / "app-settings.json";
    state->exports_dir = dirs.cache_dir / "exports";
    state->window.path = dirs.config_dir / "window-state.json";
    if (options.read_geometry) {
        auto geometry = load_with_recovery<Geometry>(state->window.path, options.read_geometry);
        // A geometry note is only logged; it does not join the notes handed to the caller.
        if (geometry.note) log_target("kivo_lib::window")->warn("{}", *geometry.note);
        *state->window.geometry.lock() = geometry.record;
    }
    state->engine = engine;
    *state->settings.lock() = app_settings.record ? std::move(*app_settings.record) : AppSettings{};

    StateSetup out;
    out.state = std::move(state);
    out.events = std::move(receiver);
    // The application settings' note comes first, followed by those the engine holds, which are
    // taken from it here.
    if (app_settings.note) out.notes.push_back(*app_settings.note);
    for (auto& note : engine->take_pending()) out.notes.push_back(std::move(note));
    return out;
}

}  // namespace kivo
