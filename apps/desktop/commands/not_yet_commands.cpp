// Commands whose bodies are not part of this build yet: each answers that it is not available, so
// the page sees a clear error rather than an unknown command.
#include <fmt/format.h>

#include "apps/desktop/commands/bodies.hpp"
#include "core/base/error.hpp"

namespace kivo::commands {

void not_yet_available(shell::Invocation& call) {
    call.responder.error(AppError::unsupported(fmt::format("The command {} is not available yet.", call.name)));
}

}  // namespace kivo::commands
