// Beside Zuradi's video: the selection and its quick choices, in and out marks, the screen watched
// and how the last save went.

import type { ReviewSnapshot } from "../../../api/types";
import { Icon } from "../../../kit/Icon";
import { formatTenths } from "../../../lib/format";
import type { ScreenToSave } from "../derive";
import { CLOSE, LAST_LENGTHS } from "./constants";
import { Kbd } from "./Kbd";
import { SaveStatus } from "./SaveStatus";
import type { Player } from "./useZuradiPlayer";
import type { useSelection } from "./useSelection";
import type { ZuradiSave } from "./useZuradiSave";

export function ZuradiSide({
  snapshot,
  screens,
  selection,
  player,
  saver,
  closeAndOpenLibrary,
}: {
  snapshot: ReviewSnapshot;
  screens: ScreenToSave[] | null;
  selection: ReturnType<typeof useSelection>;
  player: Player;
  saver: ZuradiSave;
  closeAndOpenLibrary: () => void;
}) {
  const { duration, start, end, setSelection } = selection;
  const length = end - start;
  const previews = snapshot.previews ?? [];
  const selectFrom = (from: number) => {
    setSelection([from, duration]);
    player.seek(from);
  };
  return (
    <div className="zuradi-side">
      <div>
        <div className="row">
          <span className="grow">Selection</span>
          <strong>{formatTenths(length)}</strong>
        </div>
        <p className="muted small">
          {duration - end < CLOSE
            ? "Ends when you opened Zuradi"
            : `Ends ${formatTenths(duration - end)} before you opened Zuradi`}
        </p>
      </div>
      <div role="group" aria-label="Select the last" className="chips">
        <span className="muted small">Select the last</span>
        {LAST_LENGTHS.filter((seconds) => seconds < duration).map((seconds) => (
          <button
            key={seconds}
            type="button"
            className="chip"
            aria-pressed={Math.abs(duration - end) < CLOSE && Math.abs(length - seconds) < CLOSE}
            onClick={() => selectFrom(Math.max(0, duration - seconds))}
          >
            {seconds} s
          </button>
        ))}
        <button
          type="button"
          className="chip"
          aria-pressed={start < CLOSE && Math.abs(duration - end) < CLOSE}
          onClick={() => selectFrom(0)}
        >
          All
        </button>
      </div>
      <div className="row">
        <button
          type="button"
          className="btn btn-secondary btn-small"
          title="Start the clip at the playhead (I)"
          onClick={() => selection.setIn(player.now())}
        >
          Set in <Kbd>I</Kbd>
        </button>
        <button
          type="button"
          className="btn btn-secondary btn-small"
          title="End the clip at the playhead (O)"
          onClick={() => selection.setOut(player.now())}
        >
          Set out <Kbd>O</Kbd>
        </button>
        <button type="button" className="btn btn-secondary btn-small" onClick={player.playSelection}>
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
              aria-pressed={i === player.watched}
              onClick={() => player.watch(i)}
            >
              {p.name || screens?.find((s) => s.id === p.display)?.name || p.display}
            </button>
          ))}
          <p className="muted small">Saving makes one clip per screen.</p>
        </div>
      ) : (snapshot.displays?.length ?? 0) > 1 ? (
        <p className="muted small">
          <Icon name="monitor" /> Showing {snapshot.displays[0]}. Saving makes one clip per screen, all from the same
          moment.
        </p>
      ) : null}
      <SaveStatus saver={saver} openLibrary={closeAndOpenLibrary} />
    </div>
  );
}
