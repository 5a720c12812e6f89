// Sentences about automatic capture: what it records and what starts it.

import type { AutoCapture, AutoCaptureSupport, Settings } from "../api/types";

export type SupportFlags = Pick<AutoCaptureSupport, "steamGames" | "chosenApps" | "fullscreenGames">;

export function autoCaptureSupported(support: SupportFlags | null | undefined): boolean {
  return !!support && (support.steamGames || support.chosenApps || support.fullscreenGames);
}

/** A program name without a trailing ".exe" in any letter case. */
export function withoutExe(name: string): string {
  return name.replace(/\.exe$/i, "");
}

type SoundSettings = Pick<Settings, "systemAudio" | "audioSource" | "audioApps" | "microphone">;

/** What an automatic capture records, in words; null when the record has no sound choice. */
export function soundSummary(settings: SoundSettings, auto: Partial<AutoCapture>): string | null {
  if (!("sound" in auto)) return null;
  const sound = auto.sound ?? "app";
  const micMode = auto.microphone ?? "sameAsCapture";
  let app: string | null = null;
  let note: string | null = null;
  if (sound === "app") {
    app = "the game's or app's sound";
    note = "Everything you hear if its program is not found.";
  } else if (sound === "everything") {
    app = "everything you hear";
  } else if (sound === "off" || !settings.systemAudio) {
    app = null;
  } else if (settings.audioSource === "apps") {
    const apps = (settings.audioApps ?? []).map(withoutExe);
    app = apps.length > 0 ? `sound from ${apps.join(", ")}` : null;
  } else if (settings.audioSource === "window" && auto.capture === "window") {
    app = "the game's or app's sound";
    note = "Everything you hear if its window is not captured.";
  } else {
    app = "everything you hear";
  }
  const device =
    micMode === "off" ? null : micMode === "on" ? settings.microphone || "default" : settings.microphone || null;
  const mic = device ? `microphone (${device === "default" ? "Default input" : device})` : null;
  const text =
    app && mic ? `${app} + ${mic}` : app ? `${app}, no microphone` : mic ? `${mic} only, no app sound` : "no sound";
  return note ? `${text}. ${note}` : `${text}.`;
}

/** What starts capture by itself, in words; null when nothing does. */
export function triggerDescription(
  auto: Partial<AutoCapture> | null | undefined,
  support: SupportFlags | null | undefined,
): string | null {
  if (!auto?.enabled || !support || !autoCaptureSupported(support)) return null;
  const parts: string[] = [];
  if (auto.steamGames && support.steamGames) parts.push("a Steam game");
  const apps = (auto.apps ?? []).map(withoutExe);
  if (auto.chosenApps && support.chosenApps && apps.length > 0) {
    parts.push(apps.length <= 2 ? apps.join(" or ") : `${apps[0]}, ${apps[1]} or ${apps.length - 2} more`);
  }
  if (auto.fullscreenGames && support.fullscreenGames) parts.push("a full-screen game");
  if (parts.length === 0) return null;
  if (parts.length === 1) return parts[0];
  return `${parts.slice(0, -1).join(", ")} or ${parts[parts.length - 1]}`;
}
