#include "apps/desktop/commands/desktop_open.hpp"

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "core/base/process.hpp"

namespace kivo::commands {

Status open_with_desktop(const std::string& argument) {
    Command command("xdg-open", {argument});
    command.in = Stdio::Inherit;
    command.out = Stdio::Inherit;
    command.err = Stdio::Inherit;
    KIVO_ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Child::spawn(command));
    try {
        std::thread([child = std::shared_ptr<Child>(std::move(child))] { child->wait(); }).detach();
    } catch (const std::system_error&) {
        // No thread to reap it: the dropped child has been killed and reaped.
        return AppError::io_errno(EAGAIN);
    }
    return {};
}

}  // namespace kivo::commands
