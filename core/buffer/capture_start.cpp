/*
 * Turns the settings and the connected displays into a plan for starting capture, then starts it
 * with fallbacks. plan_capture_start settles the displays or screen area, the encoder, the output
 * layout, the buffer's size and storage, the sound and finally the inputs, with later choices
 * built on earlier ones. A setting that cannot be met is usually replaced and explained in a
 * notice instead of failing the start. start_with_fallbacks runs the plan through a given starter
 * and, after a failure, changes its encoders or inputs in place and tries again, so on success the
 * plan describes what was started.
 */
#include "core/buffer/capture_start.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/buffer/capture_start_internal.hpp"
#include "core/capture/capture_plan.hpp"

namespace kivo {

namespace {

// The tail of several notices, written in lower case because it follows a comma.
constexpr std::string_view kScreensInstead = "so capture uses the screens selected on the Capture page";

bool display_listed(const std::vector<DisplayInfo>& displays, std::string_view id) {
    return std::any_of(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.id == id; });
}

// The window's name for notices: its stored name, else its title, else its program file.
std::string window_label(const WindowChoice& window) {
    // Blank texts are passed over after trimming. The result is empty only if all three are blank,
    // which the caller rules out by checking the program file first.
    for (const std::string* text : {&window.name, &window.title, &window.exe}) {
        const std::string_view trimmed = trim_unicode(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return {};
}

// The crop with the largest area; on a tie the later one.
const CaptureTarget& largest_crop(const std::vector<CaptureTarget>& crops) {
    // The list must not be empty. The result refers into it, so the caller copies the crop before
    // moving the list away.
    const CaptureTarget* best = &crops.front();
    for (const CaptureTarget& crop : crops) {
        // One side is widened first so that the product is computed in 64 bits.
        const std::uint64_t area = std::uint64_t{crop.width} * crop.height;
        if (area >= std::uint64_t{best->width} * best->height) best = &crop;
    }
    return *best;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += separator;
        joined += parts[i];
    }
    return joined;
}

bool ends_with_exe(std::string_view name) {
    // The length test comes first because the subtraction would wrap round for a shorter name.
    return name.size() >= 4 && iequals_ascii(name.substr(name.size() - 4), ".exe");
}

}  // namespace

std::optional<std::string> microphone_device(const std::string& setting) {
    // No value stands for the default device: a blank setting and "default" in any letter case
    // both give it. Other settings are passed on unchanged as the device name.
    if (trim_unicode(setting).empty() || iequals_ascii(setting, "default")) return std::nullopt;
    return setting;
}

// Adds system audio first, then the microphone, then the app tracks, so the app tracks are the
// last `app_tracks` entries of the list. With `test_tones` the sources are tones of different
// frequencies, which lets the tracks be told apart and needs no sound device.
AudioPlan plan_audio_tracks(const Settings& settings, bool test_tones, std::vector<std::string>& notices) {
    AudioPlan plan;
    if (settings.systemAudio) {
        // The choice of apps is only reported here; the system audio track is still decided by the
        // branches below.
        if (settings.audioSource == AudioSource::Apps)
            notices.emplace_back("Choosing apps to record is only available on Windows; recording system audio.");
        if (test_tones) {
            plan.tracks.push_back({"System audio", AudioSourceKind{AudioSourceKind::Tone{440.0f}}});
        } else if (settings.systemAudioDevice) {
            plan.tracks.push_back(
                {"System audio", AudioSourceKind{AudioSourceKind::InputDevice{*settings.systemAudioDevice}}});
        } else {
            // Without a device there is no system track, just this notice. The microphone is
            // handled separately and can still be recorded.
            notices.emplace_back(
                "System audio is off: choose a loopback input device in Settings (BlackHole on macOS, a "
                "PulseAudio/PipeWire \"Monitor of \u2026\" source on Linux).");
        }
    }
    if (settings.microphone) {
        if (test_tones)
            plan.tracks.push_back({"Microphone", AudioSourceKind{AudioSourceKind::Tone{660.0f}}});
        else
            plan.tracks.push_back(
                {"Microphone", AudioSourceKind{AudioSourceKind::InputDevice{microphone_device(*settings.microphone)}}});
    }
    // Test tones stand in for the Apps source here, so app tracks can be planned whichever audio
    // source is set.
    if (settings.systemAudio && settings.audioAppTracks && (settings.audioSource == AudioSource::Apps || test_tones)) {
        std::vector<std::string> names;
        for (const std::string& app : settings.audioApps) {
            std::string_view name = trim_unicode(app);
            if (name.empty()) continue;
            if (ends_with_exe(name)) name.remove_suffix(4);
            names.emplace_back(name);
        }
        // With the Apps source, separate tracks need at least two apps. Blank entries were skipped
        // above, so they do not count towards the two.
        if (settings.audioSource == AudioSource::Apps && names.size() < 2) names.clear();
        if (names.size() > kMaxAppTracks) {
            notices.push_back(fmt::format(
                "Only the first {} apps get a sound track of their own; the others are in the mix.", kMaxAppTracks));
            names.resize(kMaxAppTracks);
        }
        // Only a backend that records tones can give an app its own track on this platform.
        if (test_tones) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                // Steps of 110 Hz from 880 Hz: the first three apps get 880, 990 and 1100, clear
                // of the 440 and 660 used above.
                const float frequency = 880.0f + 110.0f * static_cast<float>(i);
                plan.tracks.push_back({names[i], AudioSourceKind{AudioSourceKind::Tone{frequency}}});
            }
            plan.app_tracks = names.size();
        }
    }
    return plan;
}

// Notices are collected in the order the decisions are made. An error from listing the displays,
// choosing a display or an encoder, or building the inputs ends the planning, and the partly
// filled plan is dropped.
Result<CaptureStartPlan> plan_capture_start(const CaptureStartContext& context) {
    const Settings& settings = context.settings;
    CaptureBackend& backend = context.backend;
    CaptureStartPlan plan;
    std::vector<std::string>& notices = plan.notices;

    // The connected displays; the backend's refusals (Wayland, no DISPLAY) are answered as they are.
    KIVO_ASSIGN_OR_RETURN(std::vector<DisplayInfo> listed, backend.displays());
    // Read even when an area is captured, because the notice about missing displays looks at its
    // size further down.
    const std::vector<std::optional<std::string>> selected = selected_display_ids(settings);

    // What the capture source asks for.
    std::optional<CaptureTarget> target;
    // Filled only when the area covers several displays. Later it being non-empty means that the
    // pieces are to be joined into one picture, so it must be cleared wherever the target is given
    // up.
    std::vector<CaptureTarget> kept_crops;
    // Only an area that passes all its checks sets `target`. The other paths leave it empty, and
    // the selected screens are used.
    switch (settings.captureSource) {
        case CaptureSource::Screens: break;
        case CaptureSource::Window:
            // A window is never captured by itself here; the notice says why.
            if (!settings.captureWindow || trim_unicode(settings.captureWindow->exe).empty())
                notices.push_back(fmt::format("No window is chosen, {}.", kScreensInstead));
            else
                notices.push_back(fmt::format("The {} window is not open, {}.", window_label(*settings.captureWindow),
                                              kScreensInstead));
            break;
        case CaptureSource::Area: {
            if (!settings.captureArea) {
                notices.push_back(fmt::format("No screen area is set, {}.", kScreensInstead));
                break;
            }
            const CaptureArea& area = *settings.captureArea;
            // An area on the whole desktop is not tied to one display, so only the other kind
            // needs its display to be connected.
            if (!area.desktop && !display_listed(listed, area.displayId)) {
                notices.push_back(fmt::format("The display of the screen area is not connected, {}.", kScreensInstead));
                break;
            }
            std::vector<CaptureTarget> crops = area_crops(area, listed);
            if (crops.empty()) {
                notices.push_back(
                    fmt::format("The screen area is smaller than {}\u00d7{} pixels or off the screen, {}.",
                                kMinimumAreaSide, kMinimumAreaSide, kScreensInstead));
                break;
            }
            // The largest piece represents the whole area in the checks and notices below. It is
            // copied here, before the next line moves the list.
            target = largest_crop(crops);
            if (crops.size() >= 2) kept_crops = std::move(crops);
            break;
        }
    }

    // A target either becomes the captured region(s), or its whole display is captured.
    std::optional<std::vector<DisplayInfo>> fixed;
    std::optional<CaptureTarget> recorded;
    if (target && !display_listed(listed, target->display.id)) {
        notices.push_back(fmt::format(
            "The display {} was on is gone, so capture uses the screens selected on the Capture page.", target->label));
        target.reset();
        kept_crops.clear();
    }
    if (target) {
        if (target->window != 0) {
            // Looked up so a backend can follow a moved window; finding nothing changes nothing.
            if (auto found = backend.find_window(*target)) target = std::move(*found);
        }
        // Asked after find_window so that the backend judges the updated target, the same one that
        // is recorded.
        if (backend.window_input(*target, settings.fps)) {
            if (!kept_crops.empty()) {
                fixed = crops_to_displays(kept_crops);
            } else {
                const DisplayInfo& on = target->display;
                // The captured region is presented as a display: it keeps the real display's id
                // and primary flag but has the region's label, size and position. The layout and
                // the size estimate can then treat it like a full screen.
                fixed = std::vector<DisplayInfo>{
                    {on.id, target->label, target->width, target->height, target->x, target->y, on.primary}};
            }
            recorded = target;
        } else {
            notices.push_back(fmt::format(
                "Capturing a single window is not available here, so capture records the display {} is on ({}).",
                target->label, target->display.name));
            // The whole display replaces the region. The pieces are dropped so that they neither
            // force a combined picture nor reach the inputs, and `recorded` stays empty.
            fixed = std::vector<DisplayInfo>{target->display};
            kept_crops.clear();
        }
    }

    // The selected displays that are connected, in the selected order.
    std::vector<std::string> missing;
    // With fixed displays the selection is not looked at, so `missing` stays empty and no notice
    // about unconnected displays follows.
    if (fixed) {
        plan.displays = std::move(*fixed);
    } else {
        for (const auto& id : selected) {
            const DisplayInfo* found = nullptr;
            // An entry without an id means the primary display, or the first one listed if none is
            // marked primary.
            if (id) {
                for (const DisplayInfo& d : listed)
                    if (d.id == *id) {
                        found = &d;
                        break;
                    }
                if (!found) {
                    missing.push_back(*id);
                    continue;
                }
            } else if (!listed.empty()) {
                auto primary =
                    std::find_if(listed.begin(), listed.end(), [](const DisplayInfo& d) { return d.primary; });
                found = primary != listed.end() ? &*primary : &listed.front();
            }
            // Two entries can lead to the same display, for example one without an id and one
            // naming the primary. It is taken once, at its first place in the order.
            if (found && !display_listed(plan.displays, found->id)) plan.displays.push_back(*found);
        }
        // None of the selected displays was found. select_displays picks one without a wish, so
        // the rest of the function has at least one display to work with.
        if (plan.displays.empty()) {
            KIVO_ASSIGN_OR_RETURN(DisplayInfo chosen, select_displays(listed, std::nullopt));
            plan.displays.push_back(std::move(chosen));
        }
    }

    // The encoder every output starts with.
    KIVO_ASSIGN_OR_RETURN(EncoderChoice choice, choose_encoder(context.encoder_tests, context.tools, settings.encoder));
    if (choice.warning) notices.push_back(*choice.warning);

    // Written only when two or more displays were selected, and naming the displays really used.
    // With three selected and one gone it begins "1 of the chosen displays is not connected".
    if (selected.size() >= 2 && !missing.empty()) {
        notices.push_back(fmt::format("{} of the chosen displays {} not connected; capturing {}.", missing.size(),
                                      missing.size() == 1 ? "is" : "are", join(display_names(plan.displays), ", ")));
    }
    for (const DisplayInfo& display : plan.displays)
        if (auto notice = backend.display_notice(display)) notices.push_back(std::move(*notice));

    // Outputs and the buffer's size.
    const double buffer_seconds = static_cast<double>(settings.bufferSeconds);
    std::optional<CombinedLayout> combined;
    // Pieces of one area are joined whatever the multi-display setting says, since they belong to
    // one picture. Otherwise two or more displays are joined only if the setting asks for it.
    if (plan.displays.size() >= 2 &&
        (!kept_crops.empty() || settings.multiDisplayOutput == MultiDisplayOutput::Combined))
        combined = capture_layout(plan.displays, settings.maxHeight);
    // `encoders` gets one entry per output video: one for a single display or a combined picture,
    // and one per display when they are separate. attempt_outputs relies on this to build its
    // list.
    if (plan.displays.size() == 1) {
        plan.layout = OutputLayout::single();
        plan.encoders = {choice.encoder};
    } else if (combined) {
        plan.layout = OutputLayout::combined(*combined);
        plan.encoders = {choice.encoder};
    } else {
        plan.layout = OutputLayout::separate();
        plan.encoders.assign(plan.displays.size(), choice.encoder);
    }
    if (combined) {
        // A combined picture is estimated as one screen of the canvas size. The height limit
        // already went into capture_layout, so none is passed here; separate displays are still
        // unscaled and need it.
        DisplayInfo canvas;
        canvas.width = combined->width;
        canvas.height = combined->height;
        plan.estimate_bytes = estimate_buffer_bytes({canvas}, settings.fps, std::nullopt, buffer_seconds);
    } else {
        plan.estimate_bytes = estimate_buffer_bytes(plan.displays, settings.fps, settings.maxHeight, buffer_seconds);
    }

    // Memory or disk.
    bool in_memory = false;
    switch (settings.bufferStorage) {
        case BufferStorage::Memory: in_memory = true; break;
        case BufferStorage::Disk: in_memory = false; break;
        // An estimate exactly at the limit still goes to memory.
        case BufferStorage::Auto: in_memory = plan.estimate_bytes <= kAutoMemoryBufferBytes; break;
    }
    if (in_memory) {
        // The cap is set only for a memory buffer. For disk, disk_buffer_notice gets the estimate
        // and may return a message, which does not stop the start.
        plan.memory_cap = kMemoryBufferCap;
    } else if (auto notice = disk_buffer_notice(context.cache_dir, plan.estimate_bytes, settings.bufferSeconds)) {
        notices.push_back(std::move(*notice));
    }

    // Sound. A window's own sound needs the window, which is not captured here.
    Settings sound = settings;
    // Changed in a copy because the caller's settings are held by const reference. Without the
    // switch to System, plan_audio_tracks would be handed a source tied to a window that is not
    // captured.
    if (sound.systemAudio && sound.audioSource == AudioSource::Window) {
        sound.audioSource = AudioSource::System;
        notices.emplace_back(
            "Only the window's app sound needs a window to be captured; recording everything you hear.");
    }
    // Collected apart and appended afterwards, so the sound notices follow the one about the
    // window's sound.
    std::vector<std::string> audio_notes;
    AudioPlan audio = plan_audio_tracks(sound, context.test_tones, audio_notes);
    plan.audio = std::move(audio.tracks);
    plan.app_tracks = audio.app_tracks;
    for (auto& note : audio_notes) notices.push_back(std::move(note));

    // The FFmpeg inputs.
    KIVO_ASSIGN_OR_RETURN(plan.inputs, display_inputs(plan.displays, backend, settings.fps, recorded,
                                                      recorded ? kept_crops : std::vector<CaptureTarget>{}, false));
    // Moved only now, because display_inputs above still reads `recorded`. An empty target tells
    // the user of the plan that whole displays are captured.
    plan.target = std::move(recorded);
    return plan;
}

// Builds one output per encoder entry, in the same order, each with arguments for the quality and
// frame rate. The last two parameters serve simulated failures and are the same ones blame_encoder
// gets, so a failure staged here can be traced to its encoder there.
std::vector<OutputSpec> attempt_outputs(const std::vector<std::string>& encoders, Quality quality, std::uint32_t fps,
                                        const std::optional<std::string>& failing_encoder,
                                        std::optional<std::uint64_t> encoder_sessions) {
    std::vector<OutputSpec> outputs;
    outputs.reserve(encoders.size());
    for (std::size_t i = 0; i < encoders.size(); ++i) {
        const std::string& name = encoders[i];
        OutputSpec output{name, encoder_args(name, quality, fps)};
        // Counts the same encoder among the entries before this one. For {"a", "b", "a"} the
        // values are 0, 0 and 1, which lets a session limit spare the first uses and fail the
        // later ones.
        const auto earlier = static_cast<std::uint64_t>(std::count(encoders.begin(), encoders.begin() + i, name));
        if (simulated_encoder_failure(name, earlier, failing_encoder, encoder_sessions))
            output.plan.args.insert(output.plan.args.end(), kSimulatedFailureArgs.begin(), kSimulatedFailureArgs.end());
        outputs.push_back(std::move(output));
    }
    return outputs;
}

// Tries the certain answers first: a simulated failing encoder that is in use, then one used more
// often than the simulated session limit. Only after that is the error message interpreted, and it
// may name no encoder.
std::optional<std::string> blame_encoder(const std::vector<std::string>& encoders, std::string_view message,
                                         const std::optional<std::string>& failing_encoder,
                                         std::optional<std::uint64_t> encoder_sessions) {
    if (failing_encoder && std::find(encoders.begin(), encoders.end(), *failing_encoder) != encoders.end())
        return *failing_encoder;
    if (encoder_sessions) {
        for (const std::string& name : encoders) {
            // The software encoder is exempt from the session limit.
            if (name == "libx264") continue;
            const auto uses = static_cast<std::uint64_t>(std::count(encoders.begin(), encoders.end(), name));
            // With a limit of 1 and the same encoder for two videos, 2 > 1 puts the blame on it; a
            // single use passes.
            if (uses > *encoder_sessions) return name;
        }
    }
    return classify_ffmpeg_failure(encoders, message);
}

Result<PipelineStart> start_with_fallbacks(CaptureStartPlan& plan, const StartAttemptContext& context,
                                           CaptureBackend& backend, const SessionStarter& starter) {
    // Both flags live outside the loop, so the split and the other display inputs are each tried
    // once per start, however many rounds follow.
    bool split_done = false;
    bool alternatives_tried = false;
    while (true) {
        // The outputs are rebuilt each round because the encoders may have changed since the last
        // failure.
        auto started = starter(attempt_outputs(plan.encoders, context.quality, context.fps, context.failing_encoder,
                                               context.encoder_sessions),
                               plan.inputs);
        if (started) return started;

        // Copied out as text now; the error itself is kept for the return at the end.
        const std::string message = error_message(started.error());
        const std::string reason = short_failure_text(message);
        if (auto blamed = blame_encoder(plan.encoders, message, context.failing_encoder, context.encoder_sessions)) {
            const std::string failed = *blamed;
            // If the videos already use different encoders, sharing one is not the cause, and the
            // blamed encoder is replaced instead.
            const bool all_on_it = std::all_of(plan.encoders.begin(), plan.encoders.end(),
                                               [&](const std::string& name) { return name == failed; });
            // Several videos on one encoder may be too many for it: move all but the first.
            if (!split_done && plan.encoders.size() >= 2 && all_on_it) {
                // Set before looking for another encoder, so if none is found the code goes on to
                // the replacement below.
                split_done = true;
                auto other = encoder_candidates(context.encoder_tests, context.tools, failed);
                if (other && *other != failed) {
                    plan.notices.push_back(fmt::format(
                        "The {} encoder could not encode {} videos at once ({}); displays after the first use {}.",
                        failed, plan.encoders.size(), reason, *other));
                    // {A, A, A} becomes {A, B, B}. A is not marked as failed, since it may well
                    // manage one video.
                    std::fill(plan.encoders.begin() + 1, plan.encoders.end(), *other);
                    continue;
                }
            }
            // The encoder does not work: never offer it again with this FFmpeg, and pick another.
            mark_encoder_failed(context.encoder_tests, context.ffmpeg, failed);
            // Runs after the marking, so the choice can take the failure into account. If the
            // answer is an error or the same encoder again, a retry would change nothing, and the
            // display inputs are tried next.
            auto replacement = choose_encoder(context.encoder_tests, context.tools, context.encoder_setting);
            if (replacement && replacement->encoder != failed) {
                plan.notices.push_back(fmt::format("The {} encoder failed to start ({}); using {} instead.", failed,
                                                   reason, replacement->encoder));
                // Entries with other encoders are left alone, so an earlier split is kept where it
                // works.
                replace_in_list(plan.encoders, failed, replacement->encoder);
                continue;
            }
        }
        // Last resort: another way to read the displays, when the backend has one.
        if (!alternatives_tried) {
            alternatives_tried = true;
            bool changed = false;
            // Inputs are matched to displays by position, and the loop stops at the shorter list.
            // A display without an alternative keeps its input.
            for (std::size_t i = 0; i < plan.displays.size() && i < plan.inputs.size(); ++i) {
                if (auto other = backend.fallback_display_input(plan.displays[i], context.fps)) {
                    plan.inputs[i] = std::move(*other);
                    changed = true;
                }
            }
            // One changed input is enough for another round, which may again replace encoders if
            // it fails.
            if (changed) continue;
        }
        // Nothing is left to change, so the caller gets the error of the latest attempt, not of
        // the first.
        return std::move(started).error();
    }
}

}  // namespace kivo
