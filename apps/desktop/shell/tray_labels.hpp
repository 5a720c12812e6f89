// The texts of the tray menu's four relabelled items (capture, save-clip, review-buffer,
// recording): each carries the capture state and the short display form of its registered hotkey.
// The tray keeps one `TrayLabelState` behind a lock and recomputes all four labels from it on every
// status and every change of the registered hotkeys.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/hotkeys/hotkeys.hpp"
#include "core/base/guarded.hpp"
#include "core/settings/app_settings.hpp"

namespace kivo {

struct TrayLabelState {
    // One optional display text per action, in the order of kHotkeyActions.
    std::array<std::optional<std::string>, 4> shortcuts;
    bool capturing = false;
    bool recording = false;
    // The recording's stop was asked for and it is being saved.
    bool saving = false;
};

// The recording item's label while the recording is being saved.
extern const std::string_view kSavingRecordingLabel;

// Labels in item order: capture, save-clip, review-buffer, recording.
using TrayLabels = std::array<std::string, 4>;

// The short display form of an action's text ("shift+ctrl+pagedown" gives "Ctrl+Shift+PgDn"),
// none when the text is empty or the action is not among the bound ones.
std::optional<std::string> shortcut_display_text(const Hotkeys& hotkeys, const std::vector<HotkeyAction>& bound,
                                                 HotkeyAction action);

TrayLabels tray_labels(const TrayLabelState& state);

// Stores the display texts of the registered hotkeys and answers the labels to set (computed under
// the state's lock, set by the caller after it is released).
TrayLabels relabel_tray_shortcuts(Guarded<TrayLabelState>& state, const Hotkeys& hotkeys,
                                  const std::vector<HotkeyAction>& bound);
// Stores the capture, recording and saving flags of a status and answers the labels to set.
TrayLabels relabel_tray_status(Guarded<TrayLabelState>& state, bool capturing, bool recording, bool saving = false);

}  // namespace kivo
