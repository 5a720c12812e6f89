import { useEffect, useRef, useState } from "react";
import { api } from "../api/api";
import { isNotAvailable, toCommandError } from "../api/command";
import { onFfmpegInstall, useEventSubscription } from "../api/events";
import type { FfmpegInstallProgress } from "../api/types";
import { useAppCore } from "../app/AppProvider";
import { CopyButton, ProgressBar, Segmented, Spinner } from "../kit/controls";
import { Icon } from "../kit/Icon";
import { formatBytes, platformGuess, type Platform } from "../lib/format";
import { openDialog } from "../platform";

type Kind = { kind: "starting" } | { kind: "running" } | { kind: "manual" } | { kind: "failed"; message: string };

const STEPS: Record<Platform, { note: string; command?: string }[]> = {
  windows: [
    { note: "In PowerShell or Windows Terminal:", command: "winget install --exact --id Gyan.FFmpeg" },
    { note: "Then restart Kivo so it sees the updated PATH, or choose ffmpeg.exe below." },
  ],
  macos: [
    { note: "With Homebrew:", command: "brew install ffmpeg" },
    {
      note: "For system audio, also install a loopback device such as BlackHole:",
      command: "brew install blackhole-2ch",
    },
  ],
  linux: [
    { note: "Debian / Ubuntu:", command: "sudo apt install ffmpeg" },
    { note: "Fedora (RPM Fusion):", command: "sudo dnf install ffmpeg" },
    { note: "Arch:", command: "sudo pacman -S ffmpeg" },
  ],
};

function phaseText(p: FfmpegInstallProgress | null): string {
  const phase = p?.phase ?? p?.type;
  if (phase === "verifying") return "Verifying download…";
  if (phase === "extracting") return "Unpacking…";
  if (phase === "done") return "Finishing…";
  return "Downloading…";
}

export function FirstRun({ onSettings, onBrowse }: { onSettings: () => void; onBrowse: () => void }) {
  const { settings, saveSettings, refreshTools, attempt, toast } = useAppCore();
  const [state, setState] = useState<Kind>({ kind: "starting" });
  const [system, setSystem] = useState<Platform>(() => platformGuess());
  const [busy, setBusy] = useState(false);
  const [payload, setPayload] = useState<FfmpegInstallProgress | null>(null);
  const attempted = useRef(false);

  useEventSubscription(onFfmpegInstall, setPayload);

  const install = async () => {
    setPayload(null);
    setState({ kind: "running" });
    try {
      await api.installFfmpeg();
      await refreshTools();
    } catch (err) {
      const e = toCommandError(err);
      if (e.code === "unsupported" || e.code === "cancelled" || isNotAvailable(e)) setState({ kind: "manual" });
      else setState({ kind: "failed", message: e.message });
    }
  };

  useEffect(() => {
    if (attempted.current) return;
    attempted.current = true;
    void install();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (state.kind === "starting" || state.kind === "running") {
    const phase = payload?.phase ?? payload?.type;
    const total = payload?.totalBytes ?? 0;
    const received = payload?.receivedBytes ?? 0;
    const downloading = phase === "downloading" && total > 0;
    const value = !payload ? 0 : downloading ? (received / total) * 100 : phase === "downloading" ? 0 : 100;
    return (
      <section className="first-run card">
        <Icon name="import" size={28} />
        <h2>Setting up FFmpeg</h2>
        <p className="muted">
          Kivo records through FFmpeg. It is being downloaded once into Kivo's own folder and checked against a known
          checksum; nothing else on this computer is changed.
        </p>
        <p>
          {phaseText(payload)}
          {downloading ? ` ${formatBytes(received)} / ${formatBytes(total)}` : ""}
        </p>
        <ProgressBar value={value} label="FFmpeg download" />
        <div className="row">
          <button type="button" className="btn" onClick={() => void api.cancelFfmpegInstall().catch(() => undefined)}>
            Cancel
          </button>
          <button type="button" className="btn btn-ghost" onClick={() => setState({ kind: "manual" })}>
            I'll install it myself
          </button>
        </div>
      </section>
    );
  }

  const checkAgain = async () => {
    setBusy(true);
    const tools = await attempt(() => refreshTools());
    setBusy(false);
    if (tools && !tools.ffmpeg) toast("info", "FFmpeg still not found.");
  };

  const choose = async () => {
    const picked = await openDialog({
      title: "Choose the FFmpeg executable",
      multiple: false,
      directory: false,
      filters: system === "windows" ? [{ name: "FFmpeg", extensions: ["exe"] }] : undefined,
    }).catch(() => null);
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    setBusy(true);
    await attempt(() => saveSettings((s) => ({ ...s, ffmpegPath: path })));
    await attempt(() => refreshTools());
    setBusy(false);
  };

  const failed = state.kind === "failed";
  return (
    <section className="first-run card">
      <Icon name="film" size={28} />
      <h2>Install FFmpeg to start capturing</h2>
      <p className="muted">
        Kivo records your screen through FFmpeg, which is not bundled with the app. Install it once and everything else
        works offline.
      </p>
      {failed ? (
        <p role="alert" className="alert">
          <Icon name="warning" /> Automatic install failed: {state.message}
        </p>
      ) : null}
      {system === "windows" && platformGuess() === "windows" ? (
        <button type="button" className="btn btn-primary" onClick={() => void install()}>
          {failed ? "Try again" : "Install automatically"}
        </button>
      ) : null}
      <Segmented
        label="Operating system"
        value={system}
        onChange={setSystem}
        options={[
          { value: "windows", label: "Windows" },
          { value: "macos", label: "macOS" },
          { value: "linux", label: "Linux" },
        ]}
      />
      <ol className="steps">
        {STEPS[system].map((s, i) => (
          <li key={i}>
            <div>{s.note}</div>
            {s.command ? (
              <div className="command">
                <code>{s.command}</code>
                <CopyButton text={s.command} />
              </div>
            ) : null}
          </li>
        ))}
      </ol>
      <div className="row">
        <button type="button" className="btn" disabled={busy} onClick={() => void checkAgain()}>
          {busy ? <Spinner label="Checking" /> : <Icon name="refresh" />}
          Check again
        </button>
        <button type="button" className="btn" disabled={busy || !settings} onClick={() => void choose()}>
          Choose ffmpeg binary…
        </button>
        <span className="grow" />
        <button type="button" className="btn btn-ghost" onClick={onSettings}>
          Settings
        </button>
        <button type="button" className="btn btn-ghost" onClick={onBrowse}>
          Browse library
        </button>
      </div>
    </section>
  );
}
