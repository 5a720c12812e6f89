// The deck under the stage: the buffer timeline, the lengths and the four big buttons with their
// hotkeys, and the line about automatic start.

import { memo, type MouseEvent } from "react";
import type { HotkeyAction, Hotkeys } from "../../api/types";
import { Spinner } from "../../kit/controls";
import { conflictCheck, HotkeyBadge } from "../../kit/HotkeyRecorder";
import { Icon, type IconName } from "../../kit/Icon";
import { lengthText } from "./derive";
import { Lengths } from "./Lengths";
import { Timeline } from "./Timeline";
import type { Busy } from "./useCaptureActions";

function BigButton({
  icon,
  label,
  style,
  pressed,
  busy,
  disabled,
  title,
  onClick,
}: {
  icon: IconName;
  label: string;
  style: string;
  pressed: boolean;
  busy: boolean;
  disabled: boolean;
  title?: string;
  onClick: (e: MouseEvent<HTMLButtonElement>) => void;
}) {
  return (
    <button
      type="button"
      className={`btn big-button ${style}`}
      aria-pressed={pressed}
      disabled={disabled}
      title={title}
      onClick={onClick}
    >
      {busy ? <Spinner size={14} label="Working" /> : <Icon name={icon} size={18} />}
      <span>{label}</span>
    </button>
  );
}

/** A button's hotkey, or an empty place that keeps the next button's column. */
const DeckBadge = memo(function DeckBadge({
  action,
  label,
  hotkeys,
  onHotkey,
}: {
  action: HotkeyAction;
  label: string;
  hotkeys: Hotkeys | undefined;
  onHotkey: (action: HotkeyAction, combination: string) => void;
}) {
  return hotkeys && (action !== "reviewBuffer" || "reviewBuffer" in hotkeys) ? (
    <HotkeyBadge
      label={label}
      value={hotkeys[action] ?? ""}
      validate={conflictCheck(action, hotkeys)}
      onChange={(v) => onHotkey(action, v)}
    />
  ) : (
    <span className="hotkey-badge-wrap" />
  );
});

export function Deck({
  bufferSeconds,
  bufferedSeconds,
  clipSeconds,
  capturing,
  recording,
  loaded,
  lengthWarning,
  pickClip,
  pickBuffer,
  busy,
  toggleCapture,
  saveClip,
  toggleRecording,
  zuradi,
  screenCount,
  hotkeys,
  onHotkey,
  autoLine,
  sectionRef,
}: {
  bufferSeconds: number;
  bufferedSeconds: number;
  clipSeconds: number;
  capturing: boolean;
  recording: boolean;
  /** Whether the settings are there. */
  loaded: boolean;
  lengthWarning: string | null;
  pickClip: (n: number) => void;
  pickBuffer: (n: number) => void;
  busy: Busy;
  toggleCapture: () => void;
  saveClip: (e: MouseEvent<HTMLButtonElement>) => void;
  toggleRecording: () => void;
  zuradi: { open: boolean; available: boolean; kept: boolean; toggle: () => void };
  /** How many screens are captured or chosen. */
  screenCount: number;
  hotkeys: Hotkeys | undefined;
  onHotkey: (action: HotkeyAction, combination: string) => void;
  autoLine: string | null;
  /** Gets the deck's element (its height keeps Zuradi's Save row above the pinned deck). */
  sectionRef?: (element: HTMLElement | null) => void;
}) {
  const badge = (action: HotkeyAction, label: string) => (
    <DeckBadge action={action} label={label} hotkeys={hotkeys} onHotkey={onHotkey} />
  );
  return (
    <section ref={sectionRef} className={zuradi.open ? "deck deck-pinned" : "deck"} aria-label="Capture controls">
      {!zuradi.open ? (
        <>
          <Timeline
            bufferSeconds={bufferSeconds}
            bufferedSeconds={bufferedSeconds}
            clipSeconds={clipSeconds}
            capturing={capturing}
          />
          <Lengths
            clipSeconds={clipSeconds}
            bufferSeconds={bufferSeconds}
            loaded={loaded}
            warning={lengthWarning}
            pickClip={pickClip}
            pickBuffer={pickBuffer}
          />
        </>
      ) : null}
      <div className="deck-buttons">
        <div className="deck-cell">
          <BigButton
            icon={capturing ? "stop" : "play"}
            label={capturing ? "Stop capture" : "Start capture"}
            style={capturing ? "btn-secondary" : "btn-primary"}
            pressed={capturing}
            busy={busy === "capture"}
            disabled={busy !== null}
            onClick={toggleCapture}
          />
          {badge("toggleCapture", "Capture hotkey")}
        </div>
        <div className="deck-cell">
          <BigButton
            icon="save"
            label={`Save last ${lengthText(clipSeconds)}`}
            style={capturing ? "btn-primary" : "btn-secondary"}
            pressed={false}
            busy={busy === "clip"}
            disabled={!capturing || busy !== null}
            title={capturing ? undefined : "Start capture first"}
            onClick={saveClip}
          />
          {badge("saveClip", "Save clip hotkey")}
        </div>
        <div className="deck-cell">
          <BigButton
            icon={zuradi.open ? "close" : "film"}
            label={zuradi.open ? "Close Zuradi" : "Zuradi"}
            style="btn-secondary"
            pressed={zuradi.open}
            busy={false}
            disabled={!(zuradi.available || zuradi.open) || busy !== null}
            title={
              capturing || zuradi.open || (zuradi.kept && !capturing)
                ? "Zuradi back through the buffer and save any part of it"
                : "Start capture first"
            }
            onClick={zuradi.toggle}
          />
          {badge("reviewBuffer", "Zuradi hotkey")}
        </div>
        <div className="deck-cell">
          <BigButton
            icon={recording ? "stop" : "record"}
            label={recording ? "Stop recording" : "Record"}
            style={recording ? "btn-danger" : "btn-secondary"}
            pressed={recording}
            busy={busy === "recording"}
            disabled={busy !== null}
            title={screenCount > 1 ? `Records the ${screenCount} selected screens` : undefined}
            onClick={toggleRecording}
          />
          {badge("toggleRecording", "Recording hotkey")}
        </div>
      </div>
      {autoLine ? (
        <p className="auto-line" title="Change this in Settings, Start capture automatically">
          <Icon name="play" /> {autoLine}
        </p>
      ) : null}
    </section>
  );
}
