// Zuradi: look back through a frozen copy of the buffer and save any part of it.

import { useEffect, useRef, useState } from "react";
import { onSnapshotProgress, useEventSubscription } from "../../api/events";
import type { SnapshotProgress } from "../../api/types";
import { ProgressBar, Spinner } from "../../kit/controls";
import { useWindowHeight } from "../../kit/hooks";
import { Icon } from "../../kit/Icon";
import { RangeTrimmer } from "../../kit/RangeTrimmer";
import { formatTenths } from "../../lib/format";
import type { ZuradiProps } from "./types";
import { Kbd } from "./zuradi/Kbd";
import { SaveBar } from "./zuradi/SaveBar";
import { TrackAudios } from "./zuradi/TrackAudios";
import { TrackList } from "./zuradi/TrackList";
import { useSelection } from "./zuradi/useSelection";
import { useTrackChoices } from "./zuradi/useTrackChoices";
import { useZuradiKeys } from "./zuradi/useZuradiKeys";
import { useZuradiPlayer } from "./zuradi/useZuradiPlayer";
import { useZuradiSave } from "./zuradi/useZuradiSave";
import { useZuradiSnapshot } from "./zuradi/useZuradiSnapshot";
import { ZuradiHeader } from "./zuradi/ZuradiHeader";
import { ZuradiSide } from "./zuradi/ZuradiSide";
import { ZuradiVideo } from "./zuradi/ZuradiVideo";

/** The video's height: 270 px in the window's default height (820 px), never under 180 px. */
export const ZURADI_VIDEO_ROOM = 550;
export const ZURADI_VIDEO_MIN = 180;
export function zuradiVideoHeight(windowHeight: number): number {
  return Math.max(ZURADI_VIDEO_MIN, windowHeight - ZURADI_VIDEO_ROOM);
}

export function Zuradi({ clipSeconds, kept: keptGiven, screens, refresh, close, closeAndOpenLibrary }: ZuradiProps) {
  const selection = useSelection(clipSeconds);
  const { duration, start, end, playhead } = selection;
  const { kept, phase, snapshot, pending, gone, hold, release } = useZuradiSnapshot(keptGiven, selection.begin);
  const panel = useRef<HTMLDivElement>(null);
  const trackChoices = useTrackChoices(snapshot, gone);
  const { tracks, choices } = trackChoices;
  const saver = useZuradiSave({ snapshot, tracks, choices, screens, start, end, gone, hold, release });
  const windowHeight = useWindowHeight();

  useEffect(() => {
    panel.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [phase.kind]);

  // Which step the freezing has reached, while it runs.
  const [opening, setOpening] = useState<SnapshotProgress | null>(null);
  const loading = phase.kind === "loading";
  useEventSubscription(onSnapshotProgress, (p) => {
    if (loading && p && typeof p.step === "string") setOpening(p);
  });
  useEffect(() => {
    if (loading) setOpening(null);
  }, [loading]);

  const player = useZuradiPlayer(selection, snapshot);
  useZuradiKeys(
    {
      ready: !!snapshot,
      saving: saver.saving,
      close,
      togglePlay: player.togglePlay,
      setIn: selection.setIn,
      setOut: selection.setOut,
    },
    player.video,
  );

  const header = (
    <ZuradiHeader
      phase={phase}
      kept={!!kept}
      duration={duration}
      saving={saver.saving}
      refresh={refresh}
      close={close}
    />
  );

  if (!snapshot) {
    return (
      <div ref={panel} className="zuradi" aria-label="Zuradi" role="region">
        {header}
        {phase.kind === "loading" ? (
          <div className="picker-empty">
            <Spinner label="Freezing the buffer" />
            <span>Freezing the buffer…</span>
            {opening ? (
              <>
                <span className="note">
                  {opening.step} · step {opening.number} of {opening.steps}
                </span>
                <ProgressBar value={((opening.number - 1) / opening.steps) * 100} label="Freezing progress" />
              </>
            ) : null}
          </div>
        ) : (
          <p className="warning" role="alert">
            <Icon name="warning" /> {phase.kind === "error" ? phase.message : ""}
          </p>
        )}
      </div>
    );
  }

  const previews = snapshot.previews ?? [];
  const screenOf = screens?.find((s) => s.id === saver.choice);
  const crop = previews.length === 0 && screenOf?.crop ? screenOf.crop : null;
  // The video has the room first; what does not fit under it (the view's warnings above, the sound
  // rows and the selection below) scrolls, with Save pinned above the capture buttons.
  const maxVideo = zuradiVideoHeight(windowHeight);
  const drawing =
    pending.filmstrip && pending.audio
      ? "Drawing the film strip and the sound tracks…"
      : pending.filmstrip
        ? "Drawing the film strip…"
        : pending.audio
          ? "Drawing the sound tracks…"
          : null;

  return (
    <div ref={panel} className="zuradi" aria-label="Zuradi" role="region">
      {header}
      <div className="zuradi-body">
        <div className="zuradi-top">
          <ZuradiVideo
            player={player}
            snapshot={snapshot}
            duration={duration}
            playhead={playhead}
            withTracks={tracks.length > 0}
            crop={crop}
            maxHeight={maxVideo}
          />
          <ZuradiSide
            snapshot={snapshot}
            screens={screens}
            selection={selection}
            player={player}
            saver={saver}
            closeAndOpenLibrary={closeAndOpenLibrary}
          />
        </div>
        <div className="zuradi-trim">
          <RangeTrimmer
            duration={duration}
            start={start}
            end={end}
            playhead={playhead}
            filmstrip={snapshot.filmstrip}
            onChange={(s, e) => selection.setSelection([s, e])}
            onSeek={player.seek}
          />
          {drawing ? (
            <p className="muted small zuradi-drawing">
              <Spinner label={drawing} size={12} /> {drawing}
            </p>
          ) : null}
          <TrackList
            trackChoices={trackChoices}
            duration={duration}
            start={start}
            end={end}
            playhead={playhead}
            seek={player.seek}
          />
          <p className="muted small">
            Playhead {formatTenths(playhead)} · drag the selection to move it · <Kbd>I</Kbd> <Kbd>O</Kbd> mark in and
            out at the playhead
          </p>
        </div>
      </div>
      <SaveBar saver={saver} snapshot={snapshot} screens={screens} length={end - start} watch={player.watch} />
      <TrackAudios trackChoices={trackChoices} player={player} />
    </div>
  );
}
