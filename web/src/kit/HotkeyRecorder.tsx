// Records a global hotkey by pressing it, and checks it against the other hotkeys and the back end.

import { useCallback, useRef, useState, type KeyboardEvent } from "react";
import { api } from "../api/api";
import type { HotkeyAction, Hotkeys } from "../api/types";

export const ACTION_LABELS: Record<HotkeyAction, string> = {
  saveClip: "Save clip",
  toggleRecording: "Start / stop recording",
  toggleCapture: "Start / stop capture",
  reviewBuffer: "Zuradi",
};

export type KeyOutcome =
  | { kind: "cancel" }
  | { kind: "clear" }
  | { kind: "wait" }
  | { kind: "hint"; text: string }
  | { kind: "combo"; text: string };

export const HINT_NEEDS_MODIFIER = "Add Ctrl, Alt or Shift (or use an F-key).";
export const HINT_UNUSABLE = "That key cannot be used.";

const MODIFIER_CODES = new Set([
  "ShiftLeft",
  "ShiftRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "MetaLeft",
  "MetaRight",
]);
const NAMED_CODES = new Set([
  "Space",
  "Insert",
  "Home",
  "End",
  "PageUp",
  "PageDown",
  "Pause",
  "PrintScreen",
  "ScrollLock",
  "ArrowUp",
  "ArrowDown",
  "ArrowLeft",
  "ArrowRight",
  "Minus",
  "Equal",
  "BracketLeft",
  "BracketRight",
  "Backslash",
  "Semicolon",
  "Quote",
  "Backquote",
  "Comma",
  "Period",
  "Slash",
  "NumpadAdd",
  "NumpadSubtract",
  "NumpadMultiply",
  "NumpadDivide",
  "NumpadDecimal",
  "NumpadEnter",
]);

function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 24) return code;
  if (/^Numpad[0-9]$/.test(code) || NAMED_CODES.has(code)) return code;
  return null;
}

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export function classifyKey(e: KeyPress): KeyOutcome {
  if (e.key === "Escape") return { kind: "cancel" };
  if ((e.key === "Backspace" || e.key === "Delete") && !e.ctrlKey && !e.altKey && !e.shiftKey) return { kind: "clear" };
  if (MODIFIER_CODES.has(e.code)) return { kind: "wait" };
  const name = keyName(e.code);
  if (!name) return { kind: "hint", text: HINT_UNUSABLE };
  const mods = [e.ctrlKey && "Ctrl", e.altKey && "Alt", e.shiftKey && "Shift", e.metaKey && "Super"].filter(
    Boolean,
  ) as string[];
  if (mods.length === 0 && !/^F[0-9]+$/.test(name)) return { kind: "hint", text: HINT_NEEDS_MODIFIER };
  return { kind: "combo", text: [...mods, name].join("+") };
}

function normalise(combo: string): string {
  return combo
    .split("+")
    .map((p) => p.trim().toLowerCase())
    .sort()
    .join("+");
}

export function sameCombination(a: string, b: string): boolean {
  return normalise(a) === normalise(b);
}

export type Validator = (combination: string) => Promise<string | null> | string | null;

/** The validator for one action of a hotkey record being edited. */
export function conflictCheck(action: HotkeyAction, bindings: Hotkeys): Validator {
  return async (combination) => {
    for (const other of Object.keys(ACTION_LABELS) as HotkeyAction[]) {
      if (other === action) continue;
      const bound = bindings[other];
      if (bound && bound.trim() !== "" && sameCombination(bound, combination)) {
        return `already used for "${ACTION_LABELS[other]}".`;
      }
    }
    const check = await api.checkHotkey(combination, action);
    if (check.ok) return null;
    return check.reason || "this combination cannot be used.";
  };
}

interface RecorderProps {
  value: string;
  onChange: (combination: string) => void;
  label: string;
  validate?: Validator;
}

function useRecorder({ value, onChange, validate }: RecorderProps) {
  const [recording, setRecording] = useState(false);
  const [hint, setHint] = useState<string | null>(null);
  const seq = useRef(0);

  const stop = useCallback(() => {
    seq.current += 1;
    setRecording(false);
    setHint(null);
  }, []);

  const start = useCallback(() => {
    seq.current += 1;
    setHint(null);
    setRecording(true);
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!recording) {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        start();
      }
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    const outcome = classifyKey(e);
    switch (outcome.kind) {
      case "wait":
        return;
      case "hint":
        setHint(outcome.text);
        return;
      case "cancel":
        stop();
        return;
      case "clear":
        if (value) onChange("");
        stop();
        return;
      case "combo": {
        const combo = outcome.text;
        if (combo === value) {
          stop();
          return;
        }
        if (!validate) {
          onChange(combo);
          stop();
          return;
        }
        const mine = ++seq.current;
        Promise.resolve()
          .then(() => validate(combo))
          .catch(() => null)
          .then((reason) => {
            if (mine !== seq.current) return;
            if (reason) setHint(`${combo}: ${reason}`);
            else {
              onChange(combo);
              stop();
            }
          });
      }
    }
  };

  return { recording, hint, start, stop, onKeyDown };
}

function describe(label: string, value: string, recording: boolean, idle: string): string {
  return `${label}: ${value || "not set"}. ${recording ? "Press the new combination, Escape to cancel." : idle}`;
}

/** The field form, used by the Settings view. */
export function HotkeyField(props: RecorderProps) {
  const { value, onChange, label } = props;
  const r = useRecorder(props);
  return (
    <div className="hotkey-field">
      <div className="hotkey-field-row">
        <button
          type="button"
          className={`hotkey-button${r.recording ? " recording" : ""}`}
          aria-label={describe(label, value, r.recording, "Press Enter to change.")}
          onClick={() => (r.recording ? undefined : r.start())}
          onKeyDown={r.onKeyDown}
          onBlur={r.stop}
        >
          {r.recording ? (
            "Press keys…"
          ) : value ? (
            value.split("+").map((part, i) => (
              <kbd key={i} className="keycap">
                {part}
              </kbd>
            ))
          ) : (
            <span className="hotkey-unset">Not set</span>
          )}
        </button>
        {value && !r.recording ? (
          <button
            type="button"
            className="btn btn-ghost btn-small"
            aria-label={`Clear ${label}`}
            onClick={() => onChange("")}
          >
            ×
          </button>
        ) : null}
      </div>
      {r.hint ? (
        <div className="hotkey-hint" role="status">
          {r.hint}
        </div>
      ) : null}
    </div>
  );
}

/** The small badge form beside the Capture view's buttons. */
export function HotkeyBadge(props: RecorderProps) {
  const { value, label } = props;
  const r = useRecorder(props);
  return (
    <span className="hotkey-badge-wrap">
      <button
        type="button"
        className={`hotkey-badge${value ? "" : " empty"}${r.recording ? " recording" : ""}`}
        title={r.recording ? "Press the new combination. Backspace clears, Esc cancels." : `${label}: click to change`}
        aria-label={describe(label, value, r.recording, "Activate to change.")}
        onClick={() => (r.recording ? undefined : r.start())}
        onKeyDown={r.onKeyDown}
        onBlur={r.stop}
      >
        {r.recording ? "Press keys…" : value || "Set hotkey"}
      </button>
      {r.recording && r.hint ? (
        <span className="hotkey-badge-hint" role="status">
          {r.hint}
        </span>
      ) : null}
    </span>
  );
}
