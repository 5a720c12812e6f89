// Small controls shared by every view.

import {
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { useAppCore } from "../app/AppProvider";
import { errorMessage } from "../api/command";
import { copyText } from "./clipboard";
import { Icon, type IconName } from "./Icon";

/**
 * A file path on one line. When it is too long, its start gives way to an ellipsis, so the end
 * (the file or folder name) stays in view; the whole path is the tooltip.
 */
export function PathText({ path, className }: { path: string; className?: string }) {
  return (
    <span className={`path path-end${className ? ` ${className}` : ""}`} title={path}>
      <bdi dir="ltr">{path}</bdi>
    </span>
  );
}

/**
 * A text field for a file or folder path. While it does not hold the focus it shows the end of a
 * path that is wider than the field; the whole path is the tooltip.
 */
export function PathField({
  value,
  className,
  onFocus,
  onBlur,
  ...rest
}: InputHTMLAttributes<HTMLInputElement> & { value: string }) {
  const field = useRef<HTMLInputElement>(null);
  const showEnd = () => {
    const input = field.current;
    if (input && document.activeElement !== input) input.scrollLeft = input.scrollWidth;
  };
  useLayoutEffect(showEnd, [value]);
  useEffect(() => {
    const input = field.current;
    if (!input) return;
    const observer = new ResizeObserver(() => {
      if (document.activeElement !== input) input.scrollLeft = input.scrollWidth;
    });
    observer.observe(input);
    return () => observer.disconnect();
  }, []);
  return (
    <input
      ref={field}
      type="text"
      spellCheck={false}
      {...rest}
      className={`path-field${className ? ` ${className}` : ""}`}
      value={value}
      title={value || undefined}
      onFocus={onFocus}
      onBlur={(e) => {
        onBlur?.(e);
        // The engine puts a field that loses the focus back at its start; move it after that.
        requestAnimationFrame(showEnd);
      }}
    />
  );
}

export function CopyButton({ text, label = "Copy" }: { text: string; label?: string }) {
  const { toast } = useAppCore();
  return (
    <button
      type="button"
      className="btn btn-secondary btn-small"
      onClick={() =>
        copyText(text).then(
          () => toast("success", "Copied to clipboard"),
          (err) => toast("error", errorMessage(err)),
        )
      }
    >
      <Icon name="copy" />
      {label}
    </button>
  );
}

export function FieldRow({
  label,
  hint,
  htmlFor,
  children,
}: {
  label: ReactNode;
  hint?: ReactNode;
  htmlFor?: string;
  children: ReactNode;
}) {
  return (
    <div className="field-row">
      <div className="field-row-text">
        <label htmlFor={htmlFor}>{label}</label>
        {hint ? <div className="field-row-hint">{hint}</div> : null}
      </div>
      <div className="field-row-control">{children}</div>
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  label,
  disabled,
  id,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: string;
  disabled?: boolean;
  id?: string;
}) {
  return (
    <button
      type="button"
      id={id}
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={`switch${checked ? " on" : ""}`}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-knob" />
    </button>
  );
}

export interface SegmentOption<T extends string> {
  value: T;
  label: ReactNode;
}

export function Segmented<T extends string>({
  options,
  value,
  onChange,
  label,
  disabled,
}: {
  options: SegmentOption<T>[];
  value: T;
  onChange: (value: T) => void;
  label: string;
  disabled?: boolean;
}) {
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const onKey = (e: KeyboardEvent, index: number) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    e.preventDefault();
    const step = e.key === "ArrowRight" ? 1 : -1;
    const next = (index + step + options.length) % options.length;
    onChange(options[next].value);
    refs.current[next]?.focus();
  };
  return (
    <div role="radiogroup" aria-label={label} className="segmented">
      {options.map((o, i) => {
        const selected = o.value === value;
        return (
          <button
            key={o.value}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role="radio"
            aria-checked={selected}
            tabIndex={selected ? 0 : -1}
            disabled={disabled}
            className={`segment${selected ? " active" : ""}`}
            onClick={() => onChange(o.value)}
            onKeyDown={(e) => onKey(e, i)}
          >
            {o.label}
          </button>
        );
      })}
    </div>
  );
}

/**
 * Text in the monospace font that changes every second or so (a running time): a box as wide as
 * the text that holds its own layout and paint, so a new value repaints this box alone instead of
 * laying out and repainting the view around it.
 */
export function TickingText({ text, className }: { text: string; className?: string }) {
  return (
    <span className={className ? `${className} ticking` : "ticking"} style={{ width: `${text.length}ch` }}>
      {text}
    </span>
  );
}

export function Spinner({ label = "Loading", size = 16 }: { label?: string; size?: number }) {
  return <span role="status" aria-label={label} className="spinner" style={{ width: size, height: size }} />;
}

export function ProgressBar({ value, label }: { value: number; label: string }) {
  const v = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(v)}
      className="progress"
    >
      <div className="progress-fill" style={{ width: `${v}%` }} />
    </div>
  );
}

export function EmptyState({ icon, title, children }: { icon: IconName; title: ReactNode; children?: ReactNode }) {
  const headingId = useId();
  return (
    <section className="empty-state" aria-labelledby={headingId}>
      <div className="empty-state-icon">
        <Icon name={icon} size={28} />
      </div>
      <h3 id={headingId}>{title}</h3>
      {children}
    </section>
  );
}
