// The page's own context menu; it replaces the webview's menu everywhere.

import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
} from "react";
import { Icon, type IconName } from "./Icon";

export interface MenuAction {
  label: string;
  icon?: IconName;
  note?: string;
  danger?: boolean;
  disabled?: boolean;
  run: () => void;
}

/** An action, "separator" for a rule, or any other text for a small heading. */
export type MenuEntry = MenuAction | string;

interface OpenMenu {
  x: number;
  y: number;
  entries: MenuEntry[];
}

type Opener = (menu: OpenMenu | null) => void;
let opener: Opener | null = null;

const MARGIN = 8;

/** Opens a menu at the pointer of a mouse event; nothing opens while no host is shown. */
export function openContextMenu(event: MouseEvent | ReactMouseEvent, entries: MenuEntry[]): void {
  event.preventDefault();
  event.stopPropagation();
  opener?.({ x: event.clientX, y: event.clientY, entries });
}

/** Opens a menu at a point of the window (a button's menu, placed under the button). */
export function openMenuAt(x: number, y: number, entries: MenuEntry[]): void {
  opener?.({ x, y, entries });
}

const TEXT_INPUT_TYPES = new Set(["text", "search", "url", "email", "number", "password", ""]);

function textField(target: EventTarget | null): HTMLInputElement | HTMLTextAreaElement | null {
  if (target instanceof HTMLTextAreaElement) return target;
  if (target instanceof HTMLInputElement) {
    const type = (target.getAttribute("type") ?? "").toLowerCase();
    if (TEXT_INPUT_TYPES.has(type)) return target;
  }
  return null;
}

function selectionOf(field: HTMLInputElement | HTMLTextAreaElement): [number, number] | null {
  try {
    const start = field.selectionStart;
    const end = field.selectionEnd;
    return start === null || end === null ? null : [start, end];
  } catch {
    return null; // number inputs have no selection
  }
}

function setFieldValue(field: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  // Goes through the native setter so that React sees the change.
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(field, value);
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

function textMenu(field: HTMLInputElement | HTMLTextAreaElement): MenuEntry[] {
  const sel = selectionOf(field);
  const hasSelection = !!sel && sel[1] > sel[0];
  const locked = field.readOnly || field.disabled;
  const selected = () => (sel ? field.value.slice(sel[0], sel[1]) : "");
  const replaceSelection = (text: string) => {
    const [s, e] = sel ?? [field.value.length, field.value.length];
    setFieldValue(field, field.value.slice(0, s) + text + field.value.slice(e));
    try {
      field.setSelectionRange(s + text.length, s + text.length);
    } catch {
      // no selection on this kind of input
    }
  };
  return [
    {
      label: "Cut",
      disabled: !hasSelection || locked,
      run: () => {
        const text = selected();
        navigator.clipboard?.writeText(text).catch(() => undefined);
        replaceSelection("");
        field.focus();
      },
    },
    {
      label: "Copy",
      icon: "copy",
      disabled: !hasSelection,
      run: () => {
        navigator.clipboard?.writeText(selected()).catch(() => undefined);
      },
    },
    {
      label: "Paste",
      disabled: locked,
      run: () => {
        field.focus();
        const read = navigator.clipboard?.readText?.();
        if (!read) {
          document.execCommand("paste");
          return;
        }
        read.then(replaceSelection, () => document.execCommand("paste"));
      },
    },
    "separator",
    {
      label: "Select all",
      disabled: field.value.length === 0,
      run: () => {
        field.focus();
        field.select();
      },
    },
  ];
}

export function ContextMenuHost() {
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const ref = useRef<HTMLDivElement>(null);

  const close = useCallback(() => setMenu(null), []);

  useEffect(() => {
    opener = (m) => {
      setPosition(null);
      setMenu(m);
    };
    return () => {
      opener = null;
    };
  }, []);

  // Takes over the document's context-menu event.
  useEffect(() => {
    const onContext = (e: MouseEvent) => {
      e.preventDefault();
      if (ref.current && e.target instanceof Node && ref.current.contains(e.target)) return;
      const field = textField(e.target);
      if (field) {
        setPosition(null);
        setMenu({ x: e.clientX, y: e.clientY, entries: textMenu(field) });
      } else {
        setMenu(null);
      }
    };
    document.addEventListener("contextmenu", onContext);
    return () => document.removeEventListener("contextmenu", onContext);
  }, []);

  // Closing rules while open.
  useEffect(() => {
    if (!menu) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && e.target instanceof Node && ref.current.contains(e.target)) return;
      close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close();
      }
    };
    document.addEventListener("mousedown", onDown, true);
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    window.addEventListener("blur", close);
    return () => {
      document.removeEventListener("mousedown", onDown, true);
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("blur", close);
    };
  }, [menu, close]);

  // Measure, place, then focus the first enabled item.
  useLayoutEffect(() => {
    if (!menu || position || !ref.current) return;
    const rect = ref.current.getBoundingClientRect();
    const left = Math.max(MARGIN, Math.min(menu.x, window.innerWidth - rect.width - MARGIN));
    let top = menu.y;
    if (top + rect.height > window.innerHeight - MARGIN) top = menu.y - rect.height;
    top = Math.max(MARGIN, top);
    setPosition({ left, top });
  }, [menu, position]);

  useEffect(() => {
    if (!position || !ref.current) return;
    ref.current.querySelector<HTMLButtonElement>("button[role=menuitem]:not(:disabled)")?.focus();
  }, [position]);

  if (!menu) return null;

  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const items = Array.from(
      ref.current?.querySelectorAll<HTMLButtonElement>("button[role=menuitem]:not(:disabled)") ?? [],
    );
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const step = e.key === "ArrowDown" ? 1 : -1;
    const next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
    items[next].focus();
  };

  return (
    <div
      ref={ref}
      role="menu"
      className="context-menu"
      style={{
        left: position?.left ?? 0,
        top: position?.top ?? 0,
        visibility: position ? "visible" : "hidden",
      }}
      onKeyDown={onKeyDown}
    >
      {menu.entries.map((entry, i) => {
        if (typeof entry === "string") {
          if (entry === "separator") return <div key={i} role="separator" className="context-menu-rule" />;
          return (
            <div key={i} className="context-menu-heading">
              {entry}
            </div>
          );
        }
        return (
          <button
            key={i}
            type="button"
            role="menuitem"
            disabled={entry.disabled}
            className={`context-menu-item${entry.danger ? " danger" : ""}`}
            onClick={() => {
              close();
              entry.run();
            }}
          >
            <span className="context-menu-icon">{entry.icon ? <Icon name={entry.icon} /> : null}</span>
            <span className="context-menu-label">{entry.label}</span>
            {entry.note ? <span className="context-menu-note">{entry.note}</span> : null}
          </button>
        );
      })}
    </div>
  );
}
