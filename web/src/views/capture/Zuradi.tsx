// Zuradi: look back through a frozen copy of the buffer and save any part of it.

import { useCallback, useEffect, useRef, useState, type PointerEvent, type ReactNode } from "react";
import { api } from "../../api/api";
import { errorMessage, isNotAvailable } from "../../api/command";
import type { LibraryItem, ReviewSnapshot, SnapshotAudioTrack } from "../../api/types";
import { CopyMenu } from "../../clips/CopyMenu";
import { useCopyAtSize } from "../../clips/useCopyAtSize";
import { Spinner } from "../../kit/controls";
import { useWindowHeight } from "../../kit/hooks";
import { Icon } from "../../kit/Icon";
import { moveEnd, moveStart, RangeTrimmer } from "../../kit/RangeTrimmer";
import { formatDuration, formatTenths } from "../../lib/format";
import { assetUrl } from "../../platform";
import { uploadStatusText, useLinkActions } from "../../share/links";
import type { ZuradiProps } from "./types";
import { audible, silentCount, trackArgs, trackRows, type TrackChoices } from "./tracks";

export const MIN_SELECTION = 0.2;
export const LAST_LENGTHS = [15, 30, 60, 120];
export const CLOSE = 0.05;
export const DRIFT = 0.12;
export const EACH = "*each";
const NOISE_NAMES = ["Off", "Light", "Strong"];

type Phase = { kind: "loading" } | { kind: "ready"; snapshot: ReviewSnapshot } | { kind: "error"; message: string };
type Copy = { state: "pending" } | { state: "ready"; path: string } | { state: "failed" };

function localTime(text: string): string | null {
  const d = new Date(text);
  if (!text || Number.isNaN(d.getTime())) return null;
  return d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

function isMicrophone(t: SnapshotAudioTrack): boolean {
  return t.kind === "microphone" || (!t.kind && /^mic/i.test(t.label));
}

function Kbd({ children }: { children: ReactNode }) {
  return <kbd className="keycap">{children}</kbd>;
}

export function Zuradi({ clipSeconds, kept: keptGiven, screens, refresh, close, closeAndOpenLibrary, reserved = 0 }: ZuradiProps) {
  // Each Zuradi works on what it was given when it was created.
  const [kept] = useState(keptGiven);
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  const [D, setD] = useState(0);
  const [[start, end], setSelection] = useState<[number, number]>([0, 0]);
  const [playhead, setPlayhead] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [volume, setVolumeState] = useState(1);
  const lastVolume = useRef(1);
  const stopMark = useRef<number | null>(null);
  const resumeAt = useRef<number | null>(null);
  const [watched, setWatched] = useState(0);
  const [choice, setChoice] = useState("");
  const [off, setOff] = useState<Set<number>>(() => new Set());
  const [noise, setNoise] = useState<Record<number, number>>({});
  const [gain, setGain] = useState<Record<number, number>>({});
  const [showSilent, setShowSilent] = useState(false);
  const [copies, setCopies] = useState<Record<string, Copy>>({});
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [saved, setSaved] = useState<LibraryItem[]>([]);
  const [title, setTitle] = useState("");
  const ownId = useRef<string | null>(null);
  const gone = useRef(false);
  const discardLater = useRef(false);
  const video = useRef<HTMLVideoElement>(null);
  const audios = useRef<Array<HTMLAudioElement | null>>([]);
  const panel = useRef<HTMLDivElement>(null);
  const copy = useCopyAtSize();
  const newest = saved[0] ?? null;
  const link = useLinkActions(newest);
  const windowHeight = useWindowHeight();

  const discardOwn = useCallback(() => {
    const id = ownId.current;
    ownId.current = null;
    if (id) api.bufferDiscard(id).catch(() => undefined);
  }, []);

  // Opening, and the discard of an own snapshot when Zuradi goes (after a running save ends).
  useEffect(() => {
    gone.current = false;
    const accept = (snap: ReviewSnapshot) => {
      const d = Number.isFinite(snap.durationSeconds) && snap.durationSeconds > 0 ? snap.durationSeconds : 0;
      setD(d);
      const s = Math.max(0, d - clipSeconds);
      setSelection([s, d]);
      setPlayhead(s);
      setPhase({ kind: "ready", snapshot: snap });
    };
    if (kept) {
      accept(kept);
    } else {
      api.bufferSnapshot().then(
        (snap) => {
          if (gone.current) {
            api.bufferDiscard(snap.id).catch(() => undefined);
            return;
          }
          ownId.current = snap.id;
          accept(snap);
        },
        (err) => {
          if (gone.current) return;
          setPhase({ kind: "error", message: isNotAvailable(err) ? "Zuradi is not available in this build." : errorMessage(err) });
        },
      );
    }
    return () => {
      gone.current = true;
      for (const a of audios.current) a?.pause();
      if (savingRef.current) discardLater.current = true;
      else discardOwn();
    };
    // Zuradi is created fresh for each opening; its inputs at creation are the ones that count.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    panel.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [phase.kind]);

  const snapshot = phase.kind === "ready" ? phase.snapshot : null;
  const tracks = snapshot?.audio ?? [];
  const previews = snapshot?.previews ?? [];
  const choices: TrackChoices = { off, noise, gain, showSilent };
  const length = end - start;
  const canSave = !!snapshot && !saving && length >= MIN_SELECTION;

  // ---- player ----------------------------------------------------------------------------------

  const syncAll = useCallback((play: boolean | null) => {
    const v = video.current;
    if (!v) return;
    for (const a of audios.current) {
      if (!a) continue;
      try {
        a.currentTime = v.currentTime;
        a.playbackRate = v.playbackRate;
        if (play === true) void a.play()?.catch?.(() => undefined);
        if (play === false) a.pause();
      } catch {
        // playback failures are ignored
      }
    }
  }, []);

  const seek = (t: number) => {
    stopMark.current = null;
    if (video.current) video.current.currentTime = t;
    setPlayhead(t);
  };
  const togglePlay = () => {
    stopMark.current = null;
    const v = video.current;
    if (!v) return;
    if (v.paused) void v.play()?.catch?.(() => undefined);
    else v.pause();
  };
  const playSelection = () => {
    const v = video.current;
    if (!v) return;
    v.currentTime = start;
    setPlayhead(start);
    stopMark.current = end;
    void v.play()?.catch?.(() => undefined);
  };
  const setVolume = (next: number) => {
    if (next > 0) lastVolume.current = next;
    setVolumeState(next);
  };
  const setIn = (t: number) => setSelection(([, e]) => [moveStart(t, e), e]);
  const setOut = (t: number) => setSelection(([s]) => [s, moveEnd(t, s, D)]);

  useEffect(() => {
    if (video.current) video.current.volume = Math.min(1, Math.max(0, volume));
  }, [volume, snapshot]);

  const onMetadata = () => {
    const v = video.current;
    if (!v) return;
    let d = D;
    if (Number.isFinite(v.duration) && v.duration > 0 && Math.abs(v.duration - D) > CLOSE) {
      d = v.duration;
      setD(d);
      setSelection(([s, e]) => [Math.min(s, Math.max(0, d - MIN_SELECTION)), Math.min(e, d)]);
    }
    const at = resumeAt.current ?? Math.min(start, d);
    resumeAt.current = null;
    try {
      v.currentTime = at;
    } catch {
      // ignored
    }
  };
  const onTimeUpdate = () => {
    const v = video.current;
    if (!v) return;
    setPlayhead(v.currentTime);
    if (stopMark.current !== null && v.currentTime >= stopMark.current) {
      stopMark.current = null;
      v.pause();
    }
    if (!v.paused) {
      for (const a of audios.current) {
        if (!a) continue;
        if (Math.abs(a.currentTime - v.currentTime) > DRIFT) a.currentTime = v.currentTime;
        if (a.playbackRate !== v.playbackRate) a.playbackRate = v.playbackRate;
      }
    }
  };

  // ---- keys ------------------------------------------------------------------------------------

  const keyState = useRef({ ready: false, saving: false, close, togglePlay, setIn, setOut });
  keyState.current = { ready: !!snapshot, saving, close, togglePlay, setIn, setOut };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
      const focus = document.activeElement;
      if (focus instanceof HTMLInputElement && !["range", "checkbox", "radio", "button"].includes(focus.type)) return;
      if (focus instanceof HTMLTextAreaElement || focus instanceof HTMLSelectElement) return;
      if (document.querySelector('[role="dialog"][aria-modal="true"], [role="menu"]')) return;
      const k = keyState.current;
      if (e.key === "Escape") {
        if (k.saving) return;
        e.preventDefault();
        k.close();
        return;
      }
      if (!k.ready) return;
      const t = video.current?.currentTime ?? 0;
      if (e.key === "i" || e.key === "I") k.setIn(t);
      else if (e.key === "o" || e.key === "O") k.setOut(t);
      else if (e.key === " " && !(focus instanceof HTMLButtonElement)) k.togglePlay();
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // ---- tracks ----------------------------------------------------------------------------------

  const setLevel = (i: number, level: number) => {
    setNoise((n) => ({ ...n, [i]: level }));
    if (level === 0 || !snapshot) return;
    const key = `${i}:${level}`;
    if (copies[key]) return;
    setCopies((c) => ({ ...c, [key]: { state: "pending" } }));
    api.bufferDenoiseTrack(snapshot.id, i, level).then(
      (path) => !gone.current && setCopies((c) => ({ ...c, [key]: { state: "ready", path } })),
      () => !gone.current && setCopies((c) => ({ ...c, [key]: { state: "failed" } })),
    );
  };

  const trackSource = (i: number) => {
    const level = noise[i] ?? 0;
    const c = level > 0 ? copies[`${i}:${level}`] : undefined;
    return assetUrl(c?.state === "ready" ? c.path : tracks[i].path);
  };

  // ---- saving ----------------------------------------------------------------------------------

  const save = async (after?: { kind: "copy"; limit: number | null } | { kind: "link" }) => {
    if (!canSave || !snapshot) return;
    savingRef.current = true;
    setSaving(true);
    setFailure(null);
    const T = title.trim();
    const args = trackArgs(tracks, choices);
    const each = choice === EACH && !!screens && screens.length > 0;
    const runs = each
      ? screens!.map((s) => ({ displays: [s.id], name: T ? `${T} (${s.name})` : "" }))
      : [{ displays: choice && choice !== EACH ? [choice] : null, name: T }];
    try {
      for (const r of runs) {
        let item = await api.bufferSaveRange(snapshot.id, start, end, false, r.displays, args.audio, args.mixFrom, args.denoise, args.gain);
        if (r.name) item = await api.libraryRename(item.id, r.name).catch(() => item);
        if (!gone.current) setSaved((s) => [item, ...s]);
        if (!each && after?.kind === "copy") await copy.copyFile(item, after.limit);
        if (!each && after?.kind === "link") void link.copyLink(item);
      }
      if (!gone.current) setTitle("");
    } catch (err) {
      if (!gone.current) setFailure(errorMessage(err));
    } finally {
      savingRef.current = false;
      if (!gone.current) setSaving(false);
      if (discardLater.current) {
        discardLater.current = false;
        discardOwn();
      }
    }
  };

  // ---- parts -----------------------------------------------------------------------------------

  const time = snapshot ? localTime(snapshot.createdAt) : null;
  const subtitle =
    phase.kind === "loading"
      ? "Freezing the buffer…"
      : phase.kind === "error"
        ? "Could not freeze the buffer"
        : kept
          ? `The last ${formatDuration(D)} of the buffer${time ? `, kept at ${time}` : ""} · capture has stopped`
          : `The last ${formatDuration(D)} of the buffer${time ? `, frozen at ${time}` : ""} · capture keeps running`;

  const header = (
    <header className="zuradi-header">
      <Icon name="film" size={18} />
      <div className="grow">
        <h2>Zuradi</h2>
        <p className="muted small">{subtitle}</p>
      </div>
      {!kept ? (
        <button
          type="button"
          className="btn btn-ghost btn-small"
          disabled={saving || phase.kind === "loading"}
          title="Freeze the buffer again to see what happened since"
          onClick={refresh}
        >
          <Icon name="refresh" />
          Refresh
        </button>
      ) : null}
      <button type="button" className="btn btn-ghost btn-small" disabled={saving} title="Close (Esc)" aria-label="Close Zuradi (Escape)" onClick={close}>
        Close <Kbd>Esc</Kbd>
      </button>
    </header>
  );

  if (!snapshot) {
    return (
      <div ref={panel} className="zuradi" aria-label="Zuradi" role="region">
        {header}
        {phase.kind === "loading" ? (
          <div className="picker-empty">
            <Spinner label="Freezing the buffer" />
            <span>Freezing the buffer…</span>
          </div>
        ) : (
          <p className="warning" role="alert">
            <Icon name="warning" /> {phase.kind === "error" ? phase.message : ""}
          </p>
        )}
      </div>
    );
  }

  const preview = previews[watched];
  const screenOf = screens?.find((s) => s.id === choice);
  const crop = previews.length === 0 && screenOf?.crop ? screenOf.crop : null;
  // Warnings above the stage take their height from the video, so Zuradi's own buttons stay in the window.
  const maxVideo = Math.max(120, windowHeight - 606 - reserved);
  const span = Math.max(D, 0.001);
  const share = (t: number) => `${Math.min(1, Math.max(0, t / span)) * 100}%`;

  const player = (
    <div className="zuradi-player">
      <video
        ref={video}
        src={assetUrl(preview ? preview.path : snapshot.path)}
        preload="auto"
        muted={tracks.length > 0 || volume === 0}
        style={{ maxHeight: maxVideo, ...(crop ? ({ objectViewBox: crop } as Record<string, string>) : {}) }}
        onClick={togglePlay}
        onLoadedMetadata={onMetadata}
        onTimeUpdate={onTimeUpdate}
        onPlay={() => {
          setPlaying(true);
          syncAll(true);
        }}
        onPause={() => {
          setPlaying(false);
          syncAll(false);
        }}
        onWaiting={() => syncAll(false)}
        onEnded={() => {
          setPlaying(false);
          syncAll(false);
        }}
        onSeeking={() => syncAll(null)}
        onSeeked={() => syncAll(null)}
        onRateChange={() => syncAll(null)}
      />
      <div className="player-bar">
        <button type="button" className="btn btn-ghost btn-small" aria-label={playing ? "Pause" : "Play"} title={playing ? "Pause (Space)" : "Play (Space)"} onClick={togglePlay}>
          <Icon name={playing ? "pause" : "play"} />
        </button>
        <span className="capture-time">
          {formatDuration(playhead)} / {formatDuration(D)}
        </span>
        <input
          type="range"
          className="grow"
          aria-label="Position"
          min={0}
          max={D > 0 ? D : 1}
          step={0.05}
          value={playhead}
          onChange={(e) => seek(Number(e.target.value))}
        />
        <button type="button" className="btn btn-ghost btn-small" onClick={() => setVolume(volume === 0 ? lastVolume.current : 0)}>
          <Icon name={volume === 0 ? "muted" : "speaker"} />
          {volume === 0 ? "Unmute" : "Mute"}
        </button>
        <input type="range" aria-label="Volume" min={0} max={1} step={0.05} value={volume} onChange={(e) => setVolume(Number(e.target.value))} />
      </div>
    </div>
  );

  const shrink = newest ? copy.progressFor(newest.id) : null;
  const side = (
    <div className="zuradi-side">
      <div>
        <div className="row">
          <span className="grow">Selection</span>
          <strong>{formatTenths(length)}</strong>
        </div>
        <p className="muted small">
          {D - end < CLOSE ? "Ends when you opened Zuradi" : `Ends ${formatTenths(D - end)} before you opened Zuradi`}
        </p>
      </div>
      <div role="group" aria-label="Select the last" className="chips">
        <span className="muted small">Select the last</span>
        {LAST_LENGTHS.filter((n) => n < D).map((n) => (
          <button
            key={n}
            type="button"
            className="chip"
            aria-pressed={Math.abs(D - end) < CLOSE && Math.abs(length - n) < CLOSE}
            onClick={() => {
              const s = Math.max(0, D - n);
              setSelection([s, D]);
              seek(s);
            }}
          >
            {n} s
          </button>
        ))}
        <button
          type="button"
          className="chip"
          aria-pressed={start < CLOSE && Math.abs(D - end) < CLOSE}
          onClick={() => {
            setSelection([0, D]);
            seek(0);
          }}
        >
          All
        </button>
      </div>
      <div className="row">
        <button type="button" className="btn btn-secondary btn-small" title="Start the clip at the playhead (I)" onClick={() => setIn(video.current?.currentTime ?? playhead)}>
          Set in <Kbd>I</Kbd>
        </button>
        <button type="button" className="btn btn-secondary btn-small" title="End the clip at the playhead (O)" onClick={() => setOut(video.current?.currentTime ?? playhead)}>
          Set out <Kbd>O</Kbd>
        </button>
        <button type="button" className="btn btn-secondary btn-small" onClick={playSelection}>
          <Icon name="play" />
          Play selection
        </button>
      </div>
      {previews.length > 1 ? (
        <div role="group" aria-label="Screen to watch" className="chips">
          <span className="muted small">Watching</span>
          {previews.map((p, i) => (
            <button
              key={p.display}
              type="button"
              className="chip"
              aria-pressed={i === watched}
              onClick={() => {
                if (i === watched) return;
                resumeAt.current = video.current?.currentTime ?? playhead;
                setWatched(i);
              }}
            >
              {p.name || screens?.find((s) => s.id === p.display)?.name || p.display}
            </button>
          ))}
          <p className="muted small">Saving makes one clip per screen.</p>
        </div>
      ) : (snapshot.displays?.length ?? 0) > 1 ? (
        <p className="muted small">
          <Icon name="monitor" /> Showing {snapshot.displays[0]}. Saving makes one clip per screen, all from the same moment.
        </p>
      ) : null}
      {failure || shrink !== null || saved.length > 0 ? (
        <div className="zuradi-status" role="status">
          {failure ? (
            <p className="alert">
              <Icon name="warning" /> {failure}
            </p>
          ) : null}
          {shrink !== null ? (
            <p className="small">
              <Spinner size={12} label="Shrinking" /> Saved — shrinking a copy for the clipboard… {Math.round(shrink * 100)}%
            </p>
          ) : link.upload ? (
            <p className="small">
              <Spinner size={12} label="Uploading to Kivo" /> {uploadStatusText(link.upload)}
            </p>
          ) : saved.length > 0 ? (
            <div className="row">
              <Icon name="check" />
              <span className="grow">{saved.length === 1 ? `Saved “${saved[0].title}”` : `${saved.length} clips saved`}</span>
              <button type="button" className="btn btn-ghost btn-small" disabled={saving} onClick={closeAndOpenLibrary}>
                Open library
                <Icon name="chevron" />
              </button>
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );

  const rows = trackRows(tracks, choices);
  const silent = silentCount(tracks, choices);
  const seekStrip = (e: PointerEvent<HTMLDivElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    const f = r.width > 0 ? (e.clientX - r.left) / r.width : 0;
    seek(Math.min(D, Math.max(0, f * D)));
  };

  const trackList =
    tracks.length > 0 ? (
      <>
        <div role="group" aria-label="Sound tracks" className="zuradi-tracks">
          {rows.map((i) => {
            const t = tracks[i];
            const isOn = !off.has(i);
            const level = noise[i] ?? 0;
            const g = gain[i] ?? 1;
            const percent = Math.round(g * 100);
            const c = level > 0 ? copies[`${i}:${level}`] : undefined;
            return (
              <div key={i} className={`track-row${isOn ? "" : " off"}`}>
                <button
                  type="button"
                  role="switch"
                  aria-checked={isOn}
                  className="track-switch"
                  title={isOn ? `Leave ${t.label} out of the clip` : `Keep ${t.label} in the clip`}
                  onClick={() =>
                    setOff((s) => {
                      const next = new Set(s);
                      if (next.has(i)) next.delete(i);
                      else next.add(i);
                      return next;
                    })
                  }
                >
                  <Icon name={isMicrophone(t) ? "mic" : "speaker"} />
                  <span className="track-label">{t.label}</span>
                  <span className="muted small">{isOn ? "On" : "Off"}</span>
                </button>
                <input
                  type="range"
                  min={0}
                  max={200}
                  step={5}
                  value={percent}
                  disabled={!isOn}
                  aria-label={`Volume of ${t.label}`}
                  title={`Volume of ${t.label}: ${percent}%. Double-click to reset`}
                  onChange={(e) => setGain((m) => ({ ...m, [i]: Number(e.target.value) / 100 }))}
                  onDoubleClick={() => setGain((m) => ({ ...m, [i]: 1 }))}
                />
                <span className="small track-percent">{percent}%</span>
                <button
                  type="button"
                  className="btn btn-ghost btn-small"
                  disabled={!isOn}
                  title={
                    c?.state === "failed"
                      ? "Could not make the preview; the clip is still cleaned when saved"
                      : `Noise reduction: ${NOISE_NAMES[level]}. Click to change`
                  }
                  onClick={() => setLevel(i, (level + 1) % 3)}
                >
                  Noise {c?.state === "pending" ? "…" : NOISE_NAMES[level]}
                </button>
                <div className="waveform" onPointerDown={seekStrip}>
                  {t.waveform ? <img src={assetUrl(t.waveform)} alt="" draggable={false} /> : null}
                  <span className="waveform-band" style={{ left: share(start), width: share(end - start) }} />
                  <span className="waveform-head" style={{ left: share(playhead) }} />
                </div>
              </div>
            );
          })}
        </div>
        {silent > 0 ? (
          <p className="muted small">
            {showSilent
              ? `${silent} silent ${silent === 1 ? "track" : "tracks"} shown`
              : `${silent} silent ${silent === 1 ? "track is" : "tracks are"} hidden and left out of the clip`}{" "}
            <button type="button" className="btn btn-ghost btn-small" onClick={() => setShowSilent((v) => !v)}>
              {showSilent ? "Hide" : "Show"}
            </button>
          </p>
        ) : null}
      </>
    ) : null;

  const n = screens?.length ?? 0;
  const group = n === 2 ? "Both screens" : `All ${n} screens`;
  const footer = (
    <footer className="zuradi-footer">
      <input
        type="text"
        className="name-field grow"
        maxLength={200}
        placeholder={saved.length > 0 ? "Title for the next clip (optional)" : "Title (optional)"}
        aria-label="Clip title"
        disabled={saving}
        value={title}
        onChange={(e) => setTitle(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && canSave) {
            e.preventDefault();
            void save();
          }
        }}
      />
      {screens && screens.length > 0 ? (
        <label className="rail-field">
          <span className="visually-hidden">Screens to save</span>
          <select
            aria-label="Screens to save"
            value={choice}
            disabled={saving}
            onChange={(e) => {
              const v = e.target.value;
              setChoice(v);
              const p = previews.findIndex((x) => x.display === v);
              if (p >= 0 && p !== watched) {
                resumeAt.current = video.current?.currentTime ?? playhead;
                setWatched(p);
              }
            }}
          >
            <option value="">{group} in one video</option>
            <option value={EACH}>{group}, a video each</option>
            {screens.map((s) => (
              <option key={s.id} value={s.id}>
                Only {s.name}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <CopyMenu
        form="save"
        sizeBytes={null}
        title="the selection"
        disabled={!canSave || choice === EACH}
        onCopy={(limit) => void save({ kind: "copy", limit })}
        link={link.available ? { label: "Save & copy Kivo link", busy: false, progressText: null, action: () => void save({ kind: "link" }) } : undefined}
      />
      <button type="button" className="btn btn-primary" disabled={!canSave} onClick={() => void save()}>
        {saving ? <Spinner size={12} label="Saving" /> : <Icon name="save" />}
        Save {formatDuration(Math.max(1, Math.round(length)))} clip
      </button>
    </footer>
  );

  return (
    <div ref={panel} className="zuradi" aria-label="Zuradi" role="region">
      {header}
      <div className="zuradi-body">
        <div className="zuradi-top">
          {player}
          {side}
        </div>
        <div className="zuradi-trim">
          <RangeTrimmer
            duration={D}
            start={start}
            end={end}
            playhead={playhead}
            filmstrip={snapshot.filmstrip}
            onChange={(s, e) => setSelection([s, e])}
            onSeek={seek}
          />
          {trackList}
          <p className="muted small">
            Playhead {formatTenths(playhead)} · drag the selection to move it · <Kbd>I</Kbd> <Kbd>O</Kbd> mark in and out at the playhead
          </p>
        </div>
      </div>
      {footer}
      {tracks.map((_track, i) => (
        <audio
          key={i}
          ref={(el) => {
            audios.current[i] = el;
          }}
          src={trackSource(i)}
          preload="auto"
          muted={!audible(tracks, choices, i)}
          onLoadedMetadata={(e) => {
            const a = e.currentTarget;
            const v = video.current;
            try {
              if (v) {
                a.currentTime = v.currentTime;
                a.playbackRate = v.playbackRate;
              }
              a.volume = Math.min(1, Math.max(0, volume * (gain[i] ?? 1)));
              if (v && !v.paused) void a.play()?.catch?.(() => undefined);
            } catch {
              // ignored
            }
          }}
        />
      ))}
      <TrackVolumes audios={audios} volumes={tracks.map((_, i) => Math.min(1, Math.max(0, volume * (gain[i] ?? 1))))} />
    </div>
  );
}

/** Keeps each track element's volume at the player volume times the track's gain. */
function TrackVolumes({ audios, volumes }: { audios: { current: Array<HTMLAudioElement | null> }; volumes: number[] }) {
  const key = volumes.join(",");
  useEffect(() => {
    volumes.forEach((v, i) => {
      const a = audios.current[i];
      if (a) a.volume = v;
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return null;
}
