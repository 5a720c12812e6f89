// The desktop clipboard of the whole process, owned on the X display through its own connection:
// it holds what was put last and hands it to every application that asks, until another one takes
// the clipboard. Opened once and kept until the process ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace kivo::commands {

class X11Clipboard;

// The shared clipboard: the one already open, else a new one (a failure is Invalid "The clipboard
// is not available: {}" and is tried again by the next call). Blocks while it connects.
Result<std::shared_ptr<X11Clipboard>> open_clipboard();

// Offers the content in the given forms (form name, bytes), replacing what was offered before.
// Answers the display server's refusal as a text.
std::optional<std::string> clipboard_put(X11Clipboard& clipboard,
                                         std::vector<std::pair<std::string, std::string>> forms);

// The forms of plain text, and of one file as a "file://" URI list entry.
std::vector<std::pair<std::string, std::string>> text_forms(const std::string& text);
std::vector<std::pair<std::string, std::string>> file_forms(const std::string& canonical_path);

}  // namespace kivo::commands
