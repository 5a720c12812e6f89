// Handing a folder or a link to the desktop's opener, and the page's command that opens a web link.
#include "apps/desktop/commands/desktop_open.hpp"

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

namespace kivo::commands {

namespace {

// A web link the opener may be given: http or https, at most 2048 bytes, no white space, controls
// or the characters " < > ^ ` |.
bool is_web_link(std::string_view url) {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
    if (url.size() > 2048) return false;
    for (std::size_t i = 0; i < url.size();) {
        const auto lead = static_cast<unsigned char>(url[i]);
        if (lead < 0x80) {
            if (lead <= 0x20 || lead == 0x7F || std::string_view("\"<>^`|").find(url[i]) != std::string_view::npos)
                return false;
            ++i;
            continue;
        }
        // A non-ASCII character: refused when it is white space or a C1 control.
        const Utf8Step step = decode_utf8(url, i);
        if (!step.valid || step.code_point <= 0x9F) return false;
        if (trim_unicode(url.substr(i, step.length)).empty()) return false;
        i += step.length;
    }
    return true;
}

}  // namespace

Status open_with_desktop(const std::string& argument) {
    Command command("xdg-open", {argument});
    command.in = Stdio::Inherit;
    command.out = Stdio::Inherit;
    command.err = Stdio::Inherit;
    auto spawned = Child::spawn(command);
    if (!spawned) {
        // Without the opener the system says only "No such file or directory", which reads as if
        // the folder were gone: its text is kept and the hint says what is missing.
        const auto& io = spawned.error().io_error();
        if (io && io->os_code == ENOENT) return AppError::io(IoError{IoKind::OpenerMissing, ENOENT, {}});
        return std::move(spawned).error();
    }
    std::unique_ptr<Child> child = std::move(*spawned);
    try {
        std::thread([child = std::shared_ptr<Child>(std::move(child))] { child->wait(); }).detach();
    } catch (const std::system_error&) {
        // No thread to reap it: the dropped child has been killed and reaped.
        return AppError::io_errno(EAGAIN);
    }
    return {};
}

void open_link(Invocation& call) {
    const Args args(call);
    KIVO_ARG(url, args.required<std::string>("url"));
    const std::string link(trim_unicode(url));
    if (!is_web_link(link)) return call.responder.error(AppError::invalid("That is not a web link."));
    run_job<Nothing>(
        call,
        [link]() -> Result<Nothing> {
            KIVO_TRY(open_with_desktop(link));
            return Nothing{};
        },
        write_null);
}

}  // namespace kivo::commands
