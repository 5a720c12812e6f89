// The copy buttons of a clip (card, save and detail forms) with their menu of sizes.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { Spinner } from "../kit/controls";
import { Icon } from "../kit/Icon";
import { formatBytes } from "../lib/format";
import { copySizeEntries, fits, type CopySizeEntry } from "./copySizes";

export const MENU_WIDTH = 232;

export interface LinkEntry {
  label: string;
  busy: boolean;
  progressText: string | null;
  action: () => void;
}

export function CopyMenu({
  sizeBytes,
  title,
  form,
  disabled,
  onCopy,
  link,
}: {
  sizeBytes: number | null;
  title: string;
  form: "card" | "save" | "detail";
  disabled?: boolean;
  onCopy: (limit: number | null) => void;
  link?: LinkEntry;
}) {
  const [open, setOpen] = useState(false);
  const [sizes, setSizes] = useState<CopySizeEntry[]>([]);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const anchor = useRef<HTMLSpanElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const save = form === "save";

  const toggle = () => {
    if (open) return setOpen(false);
    setSizes(copySizeEntries());
    setPos(null);
    setOpen(true);
  };

  useLayoutEffect(() => {
    if (!open || pos || !anchor.current) return;
    const r = anchor.current.getBoundingClientRect();
    const height = menu.current?.getBoundingClientRect().height || 150;
    let top = r.bottom + 4;
    if (top + height > window.innerHeight) top = r.top - 4 - height;
    const left = Math.min(window.innerWidth - MENU_WIDTH - 8, Math.max(8, r.right - MENU_WIDTH));
    setPos({ left, top });
  }, [open, pos]);

  useEffect(() => {
    if (!pos) return;
    menu.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
  }, [pos]);

  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(false);
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!menu.current?.contains(t) && !anchor.current?.contains(t)) close();
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close();
      }
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("resize", close);
    window.addEventListener("scroll", close, true);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("scroll", close, true);
    };
  }, [open]);

  const onMenuKey = (e: KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const items = Array.from(menu.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? []);
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const step = e.key === "ArrowDown" ? 1 : -1;
    items[(at + step + items.length) % items.length]?.focus();
  };

  const choose = (limit: number | null) => {
    setOpen(false);
    onCopy(limit);
  };

  const moreTitle = link?.busy
    ? (link.progressText ?? "Uploading…")
    : link
      ? save
        ? "Save and copy at a smaller size or as a Kivo link"
        : "Copy at a smaller size or as a Kivo link"
      : save
        ? "Save and copy at a smaller size"
        : "Copy at a smaller size";
  const moreName =
    form === "card"
      ? `Copy ${title} at a smaller size`
      : save
        ? "Save and copy at a smaller size"
        : "Copy at a smaller size";

  return (
    <span ref={anchor} className={`copy-menu copy-menu-${form}`}>
      {form === "card" ? (
        <button
          type="button"
          className="btn btn-secondary btn-small"
          title="Copy to clipboard"
          aria-label={`Copy ${title} to clipboard`}
          disabled={disabled}
          onClick={() => onCopy(null)}
        >
          <Icon name="copy" />
        </button>
      ) : form === "save" ? (
        <button
          type="button"
          className="btn btn-primary"
          title="Save the clip and copy the file to the clipboard"
          disabled={disabled}
          onClick={() => onCopy(null)}
        >
          <Icon name="copy" />
          Save &amp; copy
        </button>
      ) : (
        <button
          type="button"
          className="btn btn-primary btn-small"
          title="Copy the file to the clipboard"
          disabled={disabled}
          onClick={() => onCopy(null)}
        >
          <Icon name="copy" />
          Copy
        </button>
      )}
      <button
        type="button"
        className="btn btn-secondary btn-small copy-more"
        title={moreTitle}
        aria-label={moreName}
        aria-expanded={open}
        disabled={disabled}
        onClick={toggle}
      >
        {link?.busy ? <Spinner label="Uploading to Kivo" size={12} /> : <Icon name="chevron" size={12} />}
      </button>
      {open
        ? createPortal(
            <div
              ref={menu}
              role="menu"
              className="context-menu"
              style={{
                width: MENU_WIDTH,
                left: pos?.left ?? 0,
                top: pos?.top ?? 0,
                visibility: pos ? "visible" : "hidden",
              }}
              onKeyDown={onMenuKey}
            >
              <button type="button" role="menuitem" className="context-menu-item" onClick={() => choose(null)}>
                <span className="context-menu-label">{save ? "Save and copy original" : "Copy original"}</span>
                {sizeBytes !== null ? <span className="context-menu-note">{formatBytes(sizeBytes)}</span> : null}
              </button>
              {link ? (
                <button
                  type="button"
                  role="menuitem"
                  className="context-menu-item"
                  disabled={link.busy}
                  onClick={() => {
                    setOpen(false);
                    link.action();
                  }}
                >
                  {link.busy ? <Spinner label="Uploading to Kivo" size={12} /> : <Icon name="link" />}
                  <span className="context-menu-label">
                    {link.busy ? (link.progressText ?? "Uploading…") : link.label}
                  </span>
                </button>
              ) : null}
              {sizes.length > 0 ? (
                <div className="context-menu-heading">{save ? "Save and copy sized for" : "Copy sized for"}</div>
              ) : null}
              {sizes.map((s) => (
                <button
                  key={s.id}
                  type="button"
                  role="menuitem"
                  className="context-menu-item"
                  onClick={() => choose(s.limit)}
                >
                  <span className="context-menu-label">{s.label}</span>
                  {sizeBytes !== null ? (
                    <span className="context-menu-note">{fits(sizeBytes, s.limit) ? "fits as is" : "shrink"}</span>
                  ) : null}
                </button>
              ))}
            </div>,
            document.body,
          )
        : null}
    </span>
  );
}
