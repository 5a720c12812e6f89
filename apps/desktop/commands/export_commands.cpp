// Writing a library item to a file outside the library: re-encoded under a byte target, or copied
// as it is, with "plova://export-progress" events (at most one per 100 ms, and the last one).
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "apps/desktop/app/event_names.hpp"
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/forms/json_forms.hpp"
#include "core/review/export.hpp"

namespace kivo::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExportProgressEvent = events::kExportProgress;

void emit_export_progress(AppHandle& app, std::string_view id, double fraction) {
    if (auto payload = export_progress_text(id, fraction)) (void)app.emit(kExportProgressEvent, *payload);
}

// The progress events of one export: the first at once, then at most one per 100 ms, and always
// one for a fraction of 1.0 or more.
class ProgressThrottle {
public:
    ProgressThrottle(std::shared_ptr<AppHandle> app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}

    void operator()(double fraction) {
        std::lock_guard guard(mutex_);
        const auto now = std::chrono::steady_clock::now();
        const bool due = !last_ || (now > *last_ && now - *last_ >= std::chrono::milliseconds(100)) || fraction >= 1.0;
        if (!due) return;
        last_ = now;
        if (app_) emit_export_progress(*app_, id_, fraction);
    }

private:
    std::shared_ptr<AppHandle> app_;
    std::string id_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

bool is_reserved_name(std::string_view stem) {
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3"})
        if (iequals_ascii(stem, name)) return true;
    return false;
}

// The file name of an export without a destination: the title made safe as a file name, then the
// target size or the item's own extension.
std::string default_export_name(const LibraryItem& item, std::optional<std::uint64_t> target_bytes) {
    const std::string head = std::string(utf8_cut_chars(item.title, 80));
    std::string cleaned;
    for (std::size_t i = 0; i < head.size();) {
        const std::size_t start = i;
        const Utf8Step step = decode_utf8(head, i);
        i += step.length;
        const char32_t c = step.valid ? step.code_point : U'\uFFFD';
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        const bool reserved =
            c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
        if (control || reserved)
            cleaned += '-';
        else
            cleaned.append(head, start, i - start);
    }
    std::string_view stem = trim_unicode(cleaned);
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
    stem = trim_unicode(stem);
    const std::string name = stem.empty() || is_reserved_name(stem) ? std::string("clip") : std::string(stem);
    if (target_bytes) {
        const double mb = static_cast<double>(*target_bytes) / 1000000.0;
        const std::string size = mb < 10.0 ? format_decimal(mb, 1) : format_decimal(std::round(mb), 0);
        return fmt::format("{} ({} MB).mp4", name, size);
    }
    const std::string ext = item.path.extension().native();
    const bool usable = ext.size() > 1 && is_valid_utf8(ext);
    return fmt::format("{}.{}", name, usable ? ascii_lower(ext.substr(1)) : std::string("mp4"));
}

Result<ExportResult> plain_copy(Library& library, const std::string& id, const fs::path& destination,
                                ProgressThrottle& progress) {
    KIVO_ASSIGN_OR_RETURN(const LibraryItem item, library.get_item(id));
    // The library's own files are never written over, as with a re-encoded export.
    KIVO_TRY(check_export_destination(library, item, destination));
    KIVO_ASSIGN_OR_RETURN(const fs::path staging, export_staging_path(destination));
    std::error_code ec;
    if (!fs::copy_file(item.path, staging, fs::copy_options::overwrite_existing, ec)) {
        remove_path(staging);
        return AppError::io_errno(ec ? ec.value() : EIO);
    }
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        remove_path(staging);
        return AppError::io_errno(error);
    }
    const std::uintmax_t size = fs::file_size(destination, ec);
    if (ec) {
        remove_path(staging);
        return AppError::io_errno(ec.value());
    }
    progress(1.0);
    return ExportResult{destination, static_cast<std::uint64_t>(size), item.width, item.height, item.duration_seconds};
}

// The page names a destination only as the save dialog gave it; the exports folder's own files
// (where exports without a destination go) are open too. Nothing else is written, so a page that
// names a path of its own cannot replace a file or make folders anywhere.
bool may_export_to(AppHandle* app, const fs::path& destination, const fs::path& exports_dir) {
    if (app && app->user_path(PathUse::Write, destination)) return true;
    const fs::path name = destination.filename();
    return !exports_dir.empty() && !name.empty() && name != "." && name != ".." &&
           destination.parent_path() == exports_dir;
}

Result<ExportResult> export_job(const std::shared_ptr<AppHandle>& app, Engine& engine, const fs::path& exports_dir,
                                const std::string& id, std::optional<std::uint64_t> target_bytes,
                                const std::optional<std::string>& dest) {
    UiJobGuard guard(app);
    Library& library = engine.library();
    KIVO_ASSIGN_OR_RETURN(const LibraryItem item, library.get_item(id));
    fs::path destination;
    if (dest) {
        if (dest->empty() || dest->front() != '/')
            return AppError::invalid("The export destination must be an absolute path.");
        destination = *dest;
        if (!may_export_to(app.get(), destination, exports_dir))
            return AppError::invalid("Choose where to save the export in the save dialog.");
    } else {
        destination = exports_dir / default_export_name(item, target_bytes);
    }
    // The exports folder is the user's alone, as the rest of the cache's media.
    if (destination.parent_path() == exports_dir) KIVO_TRY(create_private_folder(exports_dir));
    ProgressThrottle progress(app, id);
    if (target_bytes)
        return export_to_size(library, id, *target_bytes, destination, [&](double fraction) { progress(fraction); });
    return plain_copy(library, id, destination, progress);
}

}  // namespace

void library_export(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    KIVO_ARG(target_bytes, args.optional<std::uint64_t>("targetBytes"));
    KIVO_ARG(dest, args.optional<std::string>("dest"));
    if (target_bytes && *target_bytes == 0)
        return call.responder.error(AppError::invalid("The target size must be larger than zero."));
    run_job<ExportResult>(
        call,
        [app = call.app, engine = state->engine, exports = state->exports_dir, id, target_bytes, dest]() {
            return export_job(app, *engine, exports, id, target_bytes, dest);
        },
        export_result_text);
}

}  // namespace kivo::commands
