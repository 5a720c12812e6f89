// The Auto-start section (what starts capture by itself and what happens when it closes), shown in
// the Capture view's rail and the Settings view, and the rail's select.

import { memo } from "react";
import type { AutoCapture } from "../api/types";
import { Switch } from "../kit/controls";
import { Icon } from "../kit/Icon";
import type { SupportFlags } from "./sound";

export function RailSelect({
  label,
  value,
  options,
  disabled,
  title,
  onChange,
}: {
  label: string;
  value: string;
  options: Array<{ value: string; label: string; title?: string }>;
  disabled?: boolean;
  title?: string;
  onChange: (value: string) => void;
}) {
  return (
    <label className="rail-field" title={title}>
      <span>{label}</span>
      <select value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value} title={o.title}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

export const AutoStartSection = memo(function AutoStartSection({
  auto,
  support,
  saveAuto,
  openSettings,
}: {
  auto: AutoCapture;
  support: SupportFlags;
  saveAuto: (patch: Partial<AutoCapture>) => void;
  openSettings: () => void;
}) {
  const hasReview = "reviewWhenClosed" in auto;
  const closing = auto.stopWhenClosed && auto.reviewWhenClosed ? "review" : auto.stopWhenClosed ? "stop" : "keep";
  const apps = auto.apps ?? [];
  return (
    <section className="rail-section" aria-label="Auto-start">
      <h3>Auto-start</h3>
      <div className="rail-row">
        <span>When a game or app runs</span>
        <Switch label="Start capture automatically" checked={auto.enabled} onChange={(v) => saveAuto({ enabled: v })} />
      </div>
      {auto.enabled ? (
        <div role="group" aria-label="What starts capture" className="chips">
          {support.steamGames ? (
            <button
              type="button"
              className="chip"
              aria-pressed={auto.steamGames}
              onClick={() => saveAuto({ steamGames: !auto.steamGames })}
            >
              Steam games
            </button>
          ) : null}
          {support.chosenApps ? (
            <button
              type="button"
              className="chip"
              aria-pressed={auto.chosenApps}
              title={apps.length > 0 ? apps.join(", ") : "None chosen yet: pick them in Settings"}
              onClick={() => saveAuto({ chosenApps: !auto.chosenApps })}
            >
              {apps.length > 0 ? `Chosen apps (${apps.length})` : "Chosen apps"}
            </button>
          ) : null}
          {support.fullscreenGames ? (
            <button
              type="button"
              className="chip"
              aria-pressed={auto.fullscreenGames}
              title="A guess: any game running full screen"
              onClick={() => saveAuto({ fullscreenGames: !auto.fullscreenGames })}
            >
              Full screen
            </button>
          ) : null}
          <button
            type="button"
            className="btn btn-ghost btn-small"
            title="Choose the apps, the stop delay and more"
            onClick={openSettings}
          >
            <Icon name="settings" />
            Apps…
          </button>
        </div>
      ) : null}
      {"capture" in auto ? (
        <RailSelect
          label="Records"
          value={auto.capture}
          onChange={(v) => saveAuto({ capture: v as AutoCapture["capture"] })}
          options={[
            { value: "window", label: "The app's window" },
            { value: "screens", label: "The selected screens" },
          ]}
        />
      ) : null}
      <RailSelect
        label="When it closes"
        value={closing}
        onChange={(v) =>
          saveAuto(
            hasReview
              ? { stopWhenClosed: v !== "keep", reviewWhenClosed: v === "review" }
              : { stopWhenClosed: v !== "keep" },
          )
        }
        options={[
          ...(hasReview ? [{ value: "review", label: "Open Zuradi, then stop" }] : []),
          { value: "stop", label: hasReview ? "Stop, drop the buffer" : "Stop capture" },
          { value: "keep", label: "Keep capturing" },
        ]}
      />
    </section>
  );
});
