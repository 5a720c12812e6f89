import { useMemo, useState } from "react";
import { api } from "../api/api";
import { errorMessage } from "../api/command";
import { onExportProgress, useEventSubscription } from "../api/events";
import type { ExportResult, LibraryItem } from "../api/types";
import { ProgressBar, Spinner } from "../kit/controls";
import { Icon } from "../kit/Icon";
import { NumberField } from "../kit/NumberField";
import { formatBytes, formatResolution } from "../lib/format";
import { useUiPreference } from "../app/prefs";
import { folderOf, inFolder, saveDialog } from "../platform";
import { byteTarget, copySizeEntries, fileNameFrom, fits } from "./copySizes";
import { Modal } from "../kit/Modal";

interface Option {
  id: string;
  label: string;
  note: string;
  limit: number | null;
}

type Phase =
  | { kind: "form"; error?: string }
  | { kind: "working"; mode: "copy" | "save" }
  | { kind: "done"; mode: "copy" | "save"; result: ExportResult | null };

export const LOW_BITRATE = 150_000;

export function rateText(limit: number, seconds: number): string {
  const kbps = (limit * 0.97 * 8) / Math.max(1, seconds) / 1000;
  return kbps >= 1000 ? `${(kbps / 1000).toFixed(1)} Mbps` : `${Math.round(kbps)} kbps`;
}

export function ExportDialog({ item, onClose }: { item: LibraryItem; onClose: () => void }) {
  const options = useMemo<Option[]>(() => {
    const sizes = copySizeEntries();
    return [
      { id: "original", label: "Original", note: "No re-encode", limit: null },
      ...sizes.map((s) => ({ id: s.id, label: s.name, note: s.sizeText, limit: s.limit })),
      { id: "custom", label: "Custom size", note: "Fit under", limit: null },
    ];
  }, []);
  const [chosen, setChosen] = useState(() => {
    const sized = options.filter((o) => o.id.startsWith("size-"));
    const smallest = sized.reduce<Option | null>((a, o) => (!a || o.limit! < a.limit! ? o : a), null);
    return smallest && !fits(item.sizeBytes, smallest.limit!) ? smallest.id : "original";
  });
  const [customMb, setCustomMb] = useState(() => Math.min(25, Math.max(1, Math.floor(item.sizeBytes / 1_000_000 / 2))));
  const [phase, setPhase] = useState<Phase>({ kind: "form" });
  // "Save as…" opens where the last copy went (the shell falls back to the Videos folder).
  const [copyFolder, setCopyFolder] = useUiPreference("copyFolder", "");
  const [fraction, setFraction] = useState(0);
  useEventSubscription(onExportProgress, (p) => {
    if (p && p.id === item.id) setFraction(p.fraction);
  });

  const option = options.find((o) => o.id === chosen)!;
  const limit = chosen === "custom" ? customMb * 1_000_000 : option.limit;
  const target = limit !== null && !fits(item.sizeBytes, limit) ? byteTarget(limit) : null;
  const duration = item.durationSeconds;
  const working = phase.kind === "working";
  const lowRate = target !== null && (target * 8) / Math.max(1, duration) < LOW_BITRATE;

  const run = async (mode: "copy" | "save") => {
    let dest: string | null = null;
    if (mode === "save") {
      let name = fileNameFrom(item.title);
      if (target !== null) name += chosen === "custom" ? ` (${customMb} MB)` : ` (${option.label.toLowerCase()})`;
      dest = await saveDialog({
        title: "Save a copy",
        defaultPath: inFolder(copyFolder, `${name}.mp4`),
        filters: [{ name: "MP4 video", extensions: ["mp4"] }],
      }).catch(() => null);
      if (!dest) return;
    }
    setFraction(0);
    setPhase({ kind: "working", mode });
    try {
      let result: ExportResult | null = null;
      if (mode === "copy" && target === null) {
        await api.clipboardCopyFile(item.path);
      } else {
        result = await api.libraryExport(item.id, target, dest);
        if (mode === "copy") await api.clipboardCopyFile(result.path);
        else if (folderOf(result.path)) setCopyFolder(folderOf(result.path));
      }
      setPhase({ kind: "done", mode, result });
    } catch (err) {
      setPhase({ kind: "form", error: errorMessage(err) });
    }
  };

  const footer =
    phase.kind === "done" ? (
      <button type="button" className="btn btn-primary" data-autofocus onClick={onClose}>
        Done
      </button>
    ) : (
      <>
        <button type="button" className="btn btn-ghost" disabled={working} onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn" disabled={working} onClick={() => void run("save")}>
          {working && phase.mode === "save" ? <Spinner size={12} /> : <Icon name="save" />}
          Save as…
        </button>
        <button
          type="button"
          className="btn btn-primary"
          data-autofocus
          disabled={working}
          onClick={() => void run("copy")}
        >
          {working && phase.mode === "copy" ? <Spinner size={12} /> : <Icon name="copy" />}
          Copy to clipboard
        </button>
      </>
    );

  return (
    <Modal title="Export a copy" width={520} locked={working} onClose={onClose} footer={footer}>
      {phase.kind === "done" ? (
        <div className="done">
          <Icon name="check" size={20} />
          <p>
            {phase.mode === "copy" ? "Copied to the clipboard — paste it into Discord, a chat or a folder." : "Saved"}
          </p>
          <p className="muted">
            {phase.result
              ? `${formatBytes(phase.result.sizeBytes)} · ${formatResolution(phase.result.width, phase.result.height)}`
              : `${formatBytes(item.sizeBytes)} · original file`}
          </p>
          {phase.mode === "save" && phase.result ? <p className="path">{phase.result.path}</p> : null}
        </div>
      ) : (
        <>
          <div role="radiogroup" aria-label="Size" className="options">
            {options.map((o) => {
              const rowLimit = o.id === "custom" ? customMb * 1_000_000 : o.limit;
              const right =
                o.id === "original"
                  ? formatBytes(item.sizeBytes)
                  : rowLimit !== null && fits(item.sizeBytes, rowLimit)
                    ? "Already fits"
                    : `≈ ${rateText(rowLimit!, duration)}`;
              return (
                <label key={o.id} className={`option${o.id === chosen ? " active" : ""}`}>
                  <input
                    type="radio"
                    name="export-size"
                    checked={o.id === chosen}
                    disabled={working}
                    onChange={() => setChosen(o.id)}
                  />
                  <span className="option-label">{o.label}</span>
                  <span className="muted">{o.note}</span>
                  {o.id === "custom" ? (
                    <span onClick={() => setChosen("custom")}>
                      <NumberField
                        id="export-custom"
                        label="Custom size in MB"
                        value={customMb}
                        min={1}
                        max={4000}
                        unit="MB"
                        onChange={setCustomMb}
                      />
                    </span>
                  ) : null}
                  <span className="grow" />
                  <span className="option-right">{right}</span>
                </label>
              );
            })}
          </div>
          {lowRate ? (
            <p className="warning">
              That size is very small for a {Math.round(duration)} s clip; expect a blurry result. Trim it first for
              better quality.
            </p>
          ) : null}
          {working ? (
            <div>
              <p>
                {target === null ? "Copying…" : "Re-encoding to fit…"}{" "}
                {target === null ? "" : `${Math.round(fraction * 100)}%`}
              </p>
              <ProgressBar value={fraction * 100} label="Export progress" />
            </div>
          ) : null}
          {phase.kind === "form" && phase.error ? (
            <p className="alert" role="alert">
              {phase.error}
            </p>
          ) : null}
        </>
      )}
    </Modal>
  );
}
