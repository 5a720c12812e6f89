// The command bodies, one function per command, grouped by the file that holds them.
#pragma once

#include "apps/desktop/app/invocation.hpp"

namespace kivo::commands {

using Body = void(shell::Invocation&);

// capture_commands.cpp
Body get_status, start_capture, stop_capture, save_clip, start_recording, stop_recording;
// buffer_commands.cpp
Body buffer_snapshot, buffer_kept, buffer_discard, buffer_save_range, buffer_denoise_track, buffer_room;
// clipboard_commands.cpp
Body clipboard_copy_file, kivo_copy_key;
// desktop_open.cpp
Body open_link;
// export_commands.cpp
Body library_export;
// library_commands.cpp
Body library_list, library_rename, library_delete, library_reveal, library_thumbnail, library_trim, library_import;
// settings_commands.cpp
Body get_settings, update_settings, get_app_settings, update_app_settings, take_pending_ui_action;
// hotkey_commands.cpp
Body check_hotkey;
// tools_commands.cpp
Body get_tools, refresh_tools, install_ffmpeg, cancel_ffmpeg_install, encoder_status;
// source_commands.cpp
Body list_displays, capture_preview, window_preview, list_windows, list_running_apps, list_audio_apps,
    list_audio_devices, auto_capture_support;
// upload_commands.cpp
Body upload, kivo_wait_ready, kivo_remove_upload, target_test;
// secret_commands.cpp
Body target_set_secret, target_has_secret, target_clear_secret;
// account_commands.cpp
Body kivo_device_sign_in, fennowick_register, fennowick_games, kivo_status, kivo_new_id, kivo_devices,
    kivo_remove_device, kivo_set_theme, kivo_set_discord_visibility, kivo_unlink_discord, kivo_clip_views;
// test_commands.cpp: for runs driven by a test only
Body test_late_answer;

}  // namespace kivo::commands
