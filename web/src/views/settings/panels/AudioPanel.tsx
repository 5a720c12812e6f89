// The Audio panel: app and game sound, the apps or output device it comes from, and the microphone.

import { useEffect, useId, useState } from "react";
import { api } from "../../../api/api";
import { errorMessage, toCommandError } from "../../../api/command";
import type { AudioApp, AudioDevices, Settings } from "../../../api/types";
import { FieldRow, Segmented, Switch } from "../../../kit/controls";
import { platformGuess } from "../../../lib/format";
import { Panel, type Patch } from "./Panel";

export function AudioPanel({ draft, patch, locked }: { draft: Settings; patch: Patch; locked: boolean }) {
  const windows = platformGuess() === "windows";
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [appsUnsupported, setAppsUnsupported] = useState(false);
  const [apps, setApps] = useState<AudioApp[] | null>(null);
  const [appsError, setAppsError] = useState<string | null>(null);
  const ids = { out: useId(), mic: useId() };

  useEffect(() => {
    let gone = false;
    api.listAudioDevices().then(
      (d) => !gone && setDevices({ inputs: d?.inputs ?? [], outputs: d?.outputs ?? [] }),
      () => !gone && setDevices({ inputs: [], outputs: [] }),
    );
    return () => {
      gone = true;
    };
  }, []);

  const source = draft.audioSource;
  const choosingApps = draft.systemAudio && source === "apps" && !appsUnsupported;
  useEffect(() => {
    if (!choosingApps) return;
    let gone = false;
    api.listAudioApps().then(
      (list) => {
        if (gone) return;
        setApps(list);
        setAppsError(null);
      },
      (err) => {
        if (gone) return;
        if (toCommandError(err).code === "unsupported") setAppsUnsupported(true);
        else setAppsError(errorMessage(err));
      },
    );
    return () => {
      gone = true;
    };
  }, [choosingApps]);

  const showCapture = !!source && draft.systemAudio && !appsUnsupported;
  const appListShown = choosingApps;
  const outputs = devices ? (windows ? devices.outputs : devices.inputs) : [];
  const storedOut = draft.systemAudioDevice;
  const inputs = devices?.inputs ?? [];
  const mic = draft.microphone;

  return (
    <Panel title="Audio">
      <FieldRow
        label="App and game sound"
        hint={windows ? "Saved as track 1." : "Needs a loopback device such as BlackHole or a PulseAudio monitor."}
      >
        <Switch
          label="App and game sound"
          checked={draft.systemAudio}
          disabled={locked}
          onChange={(systemAudio) => patch({ systemAudio })}
        />
      </FieldRow>
      {showCapture ? (
        <FieldRow label="Capture" hint="Choose apps to keep music, calls or notifications out of your clips.">
          <Segmented
            label="Capture"
            disabled={locked}
            value={source}
            onChange={(audioSource) => patch({ audioSource })}
            options={[
              { value: "system", label: "Everything you hear" },
              { value: "apps", label: "Only chosen apps" },
              ...(draft.captureSource === "window" || source === "window"
                ? [{ value: "window" as const, label: "Only the window's app" }]
                : []),
            ]}
          />
        </FieldRow>
      ) : null}
      {appListShown ? (
        <div className="audio-apps">
          {(apps ?? []).map((a) => (
            <label key={a.exe}>
              <input
                type="checkbox"
                disabled={locked}
                checked={draft.audioApps.includes(a.exe)}
                onChange={(e) =>
                  patch({
                    audioApps: e.target.checked
                      ? [...draft.audioApps, a.exe]
                      : draft.audioApps.filter((x) => x !== a.exe),
                  })
                }
              />
              {a.name || a.exe}
            </label>
          ))}
          {appsError ? <p className="settings-error">{appsError}</p> : null}
        </div>
      ) : null}
      {draft.systemAudio && !appListShown ? (
        <FieldRow label="Output device" htmlFor={ids.out}>
          <select
            id={ids.out}
            disabled={locked || !devices}
            value={storedOut ?? ""}
            onChange={(e) => patch({ systemAudioDevice: e.target.value === "" ? null : e.target.value })}
          >
            <option value="">{windows ? "Default output" : "Default"}</option>
            {outputs.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
            {storedOut &&
            !outputs.includes(storedOut) &&
            !(devices?.outputs ?? []).includes(storedOut) &&
            !inputs.includes(storedOut) ? (
              <option value={storedOut}>{storedOut} (not connected)</option>
            ) : null}
          </select>
        </FieldRow>
      ) : null}
      {"audioAppTracks" in draft && draft.systemAudio && !appsUnsupported ? (
        <FieldRow
          label="A sound track per app"
          hint="Each app also gets its own track after the mix and the microphone (up to 6), so Zuradi can leave one out of a clip. With “everything you hear”, the apps are those with sound when capture starts. Each track costs a little processor time and file size; leave it off if you do not need it."
        >
          <Switch
            label="A sound track per app"
            checked={draft.audioAppTracks}
            disabled={locked || source === "window"}
            onChange={(audioAppTracks) => patch({ audioAppTracks })}
          />
        </FieldRow>
      ) : null}
      <FieldRow label="Your microphone" hint="Saved as its own track (track 2), so it can be muted later.">
        <Switch
          label="Record your microphone"
          checked={mic !== null}
          disabled={locked}
          onChange={(on) => patch({ microphone: on ? "default" : null })}
        />
        {mic !== null ? (
          <select
            id={ids.mic}
            aria-label="Microphone"
            disabled={locked || !devices}
            value={mic}
            onChange={(e) => patch({ microphone: e.target.value })}
          >
            <option value="default">Default input</option>
            {inputs.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
            {mic !== "default" && !inputs.includes(mic) ? <option value={mic}>{mic} (not connected)</option> : null}
          </select>
        ) : devices && inputs.length === 0 ? (
          <span className="muted">No microphone found</span>
        ) : null}
      </FieldRow>
    </Panel>
  );
}
