// The rail's Sound section, and the line under the buttons about automatic capture.

import { memo, useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api/api";
import { errorMessage } from "../../api/command";
import type { AudioApp, AudioDevices, AutoCapture, EngineStatus, Settings } from "../../api/types";
import { Spinner, Switch } from "../../kit/controls";
import { Icon } from "../../kit/Icon";
import { RailSelect } from "../../capture/AutoStartSection";
import { soundSummary, withoutExe } from "../../capture/sound";

export type SettingsPatch = Partial<Settings>;

function AppList({
  settings,
  locked,
  onSet,
}: {
  settings: Settings;
  locked: boolean;
  onSet: (patch: SettingsPatch) => void;
}) {
  const [apps, setApps] = useState<AudioApp[]>([]);
  const [asking, setAsking] = useState(true);
  const [failure, setFailure] = useState<string | null>(null);
  const seq = useRef(0);

  const ask = useCallback(async () => {
    const mine = ++seq.current;
    setAsking(true);
    let answer: AudioApp[] = [];
    let error: string | null = null;
    try {
      answer = await api.listAudioApps();
    } catch (err) {
      error = errorMessage(err);
    }
    if (mine !== seq.current) return;
    setApps(answer);
    setFailure(error);
    setAsking(false);
  }, []);

  useEffect(() => {
    void ask();
    return () => {
      seq.current += 1;
    };
  }, [ask]);

  const chosen = settings.audioApps ?? [];
  const has = (exe: string) => chosen.some((c) => c.toLowerCase() === exe.toLowerCase());
  const rows: Array<{ exe: string; name: string; state: string }> = apps.map((a) => ({
    exe: a.exe,
    name: a.name,
    state: a.active ? "playing" : a.running ? "quiet" : "closed",
  }));
  for (const exe of chosen) {
    if (!apps.some((a) => a.exe.toLowerCase() === exe.toLowerCase()))
      rows.push({ exe, name: withoutExe(exe), state: "closed" });
  }
  const toggle = (exe: string) => {
    const next = has(exe) ? chosen.filter((c) => c.toLowerCase() !== exe.toLowerCase()) : [...chosen, exe];
    onSet({ audioApps: next });
  };
  const count = rows.filter((r) => has(r.exe)).length;
  return (
    <div className="app-list" role="group" aria-label="Apps to capture sound from">
      <div className="row">
        <span className="grow">Apps to capture sound from</span>
        <button type="button" className="btn btn-ghost btn-small" disabled={asking} onClick={() => void ask()}>
          <Icon name="refresh" />
          Refresh
        </button>
      </div>
      {asking ? (
        <p className="muted small">
          <Spinner size={12} label="Looking for apps" /> Looking for apps playing sound…
        </p>
      ) : null}
      {rows.map((r) => (
        <label key={r.exe} className="check" title={r.exe}>
          <input type="checkbox" checked={has(r.exe)} disabled={locked} onChange={() => toggle(r.exe)} />
          <span className="grow">{r.name}</span>
          <span className="muted small">{r.state}</span>
        </label>
      ))}
      {!asking && rows.length === 0 ? (
        <p className="muted small">Nothing is playing sound. Start the game, then refresh.</p>
      ) : null}
      <p className={`small ${!failure && count === 0 && rows.length > 0 ? "warn-text" : "muted"}`}>
        {failure ?? (count === 0 ? "None chosen: clips will have no app sound" : `${count} chosen`)}
      </p>
    </div>
  );
}

export const SoundSection = memo(function SoundSection({
  settings,
  onSet,
  devices,
  locked,
  auto,
  saveAuto,
}: {
  settings: Settings;
  onSet: (patch: SettingsPatch) => void;
  devices: AudioDevices | null;
  locked: boolean;
  auto: AutoCapture | null;
  saveAuto?: (patch: Partial<AutoCapture>) => void;
}) {
  const hasSource = "audioSource" in settings;
  const source = settings.audioSource ?? "system";
  const mic = settings.microphone;
  const inputs = devices?.inputs ?? [];
  const micOptions = [{ value: "default", label: "Default input" }, ...inputs.map((n) => ({ value: n, label: n }))];
  if (mic && mic !== "default" && !inputs.includes(mic))
    micOptions.push({ value: mic, label: `${mic} (not connected)` });
  const summary = auto ? soundSummary(settings, auto) : null;
  return (
    <section className="rail-section" aria-label="Sound">
      <h3>
        Sound
        {locked ? (
          <span className="locked-note" title="Stop capture to change sound and video settings">
            <Icon name="warning" size={12} /> locked while capturing
          </span>
        ) : null}
      </h3>
      <div className="rail-row">
        <span>App sound</span>
        <Switch
          label="App and game sound"
          checked={settings.systemAudio}
          disabled={locked}
          onChange={(v) => onSet({ systemAudio: v })}
        />
      </div>
      {settings.systemAudio && hasSource ? (
        <RailSelect
          label="Sound to capture"
          value={source}
          disabled={locked}
          onChange={(v) => onSet({ audioSource: v as Settings["audioSource"] })}
          options={[
            { value: "system", label: "Everything you hear" },
            { value: "apps", label: "Only chosen apps" },
            ...(settings.captureSource === "window" || source === "window"
              ? [{ value: "window", label: "Only the window's app" }]
              : []),
          ]}
        />
      ) : null}
      {settings.systemAudio && "audioAppTracks" in settings && source !== "window" ? (
        <label
          className="check"
          title={
            source === "apps"
              ? "Each chosen app also gets its own sound track, after the mix. Zuradi can leave any of them out of a clip."
              : "Each app that has sound when capture starts also gets its own track, after the mix (up to 6). Apps that start later are only in the mix."
          }
        >
          <input
            type="checkbox"
            checked={settings.audioAppTracks}
            disabled={locked}
            onChange={(e) => onSet({ audioAppTracks: e.target.checked })}
          />
          A sound track per app
        </label>
      ) : null}
      {hasSource && source === "apps" && settings.systemAudio ? (
        <AppList settings={settings} locked={locked} onSet={onSet} />
      ) : null}
      <div className="rail-row">
        <span>Microphone</span>
        <Switch
          label="Record your microphone"
          checked={mic !== null}
          disabled={locked}
          onChange={(v) => onSet({ microphone: v ? "default" : null })}
        />
      </div>
      {mic !== null ? (
        <RailSelect
          label="Microphone device"
          value={mic}
          disabled={locked || devices === null}
          options={micOptions}
          onChange={(v) => onSet({ microphone: v || null })}
        />
      ) : null}
      {auto && auto.enabled && "sound" in auto && saveAuto ? (
        <div role="group" aria-label="When auto-start begins capture" className="rail-group">
          <span className="rail-group-title">When auto-start begins capture</span>
          <RailSelect
            label="App sound"
            value={auto.sound}
            disabled={locked}
            onChange={(v) => saveAuto({ sound: v as AutoCapture["sound"] })}
            options={[
              { value: "app", label: "Only that app" },
              { value: "everything", label: "Everything you hear" },
              { value: "off", label: "Off" },
              { value: "sameAsCapture", label: "Same as manual capture" },
            ]}
          />
          {"microphone" in auto ? (
            <RailSelect
              label="Microphone"
              value={auto.microphone}
              disabled={locked}
              onChange={(v) => saveAuto({ microphone: v as AutoCapture["microphone"] })}
              options={[
                { value: "sameAsCapture", label: "Same as manual capture" },
                { value: "on", label: "On" },
                { value: "off", label: "Off" },
              ]}
            />
          ) : null}
          {summary ? <p className="muted small">Records: {summary}</p> : null}
        </div>
      ) : null}
    </section>
  );
});

/** The line under the buttons: what started capture, or what would start it. */
export function autoCaptureLine(
  status: EngineStatus,
  auto: Partial<AutoCapture> | null | undefined,
  description: string | null,
): string | null {
  if (status.capturing && status.autoCaptureTrigger) {
    const tail = auto?.stopWhenClosed
      ? auto.reviewWhenClosed
        ? " · opens Zuradi and stops when it closes"
        : " · stops when it closes"
      : "";
    return `Started for ${status.autoCaptureTrigger}${tail}`;
  }
  if (!status.capturing && description) return `Starts by itself when ${description} runs`;
  return null;
}
