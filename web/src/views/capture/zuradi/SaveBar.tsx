// Zuradi's footer: the clip's title, the screens to save, copy or link after saving, and Save.

import type { ReviewSnapshot } from "../../../api/types";
import { CopyMenu } from "../../../clips/CopyMenu";
import { Spinner } from "../../../kit/controls";
import { Icon } from "../../../kit/Icon";
import { formatDuration } from "../../../lib/format";
import type { ScreenToSave } from "../derive";
import { EACH } from "./constants";
import type { ZuradiSave } from "./useZuradiSave";
import { MAX_TITLE } from "../../../lib/titles";

export function SaveBar({
  saver,
  snapshot,
  screens,
  length,
  watch,
}: {
  saver: ZuradiSave;
  snapshot: ReviewSnapshot;
  screens: ScreenToSave[] | null;
  /** The selection's length in seconds. */
  length: number;
  /** Shows a screen's preview by its index. */
  watch: (index: number) => void;
}) {
  const { saving, saved, canSave, choice, save, link } = saver;
  const previews = snapshot.previews ?? [];
  const screenCount = screens?.length ?? 0;
  const group = screenCount === 2 ? "Both screens" : `All ${screenCount} screens`;
  return (
    <footer className="zuradi-footer">
      <input
        type="text"
        className="name-field grow"
        maxLength={MAX_TITLE}
        placeholder={saved.length > 0 ? "Title for the next clip (optional)" : "Title (optional)"}
        aria-label="Clip title"
        disabled={saving}
        value={saver.title}
        onChange={(e) => saver.setTitle(e.target.value)}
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
              const value = e.target.value;
              saver.setChoice(value);
              const index = previews.findIndex((x) => x.display === value);
              if (index >= 0) watch(index);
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
        link={
          link.available
            ? {
                label: "Save & copy Kivo link",
                busy: false,
                progressText: null,
                action: () => void save({ kind: "link" }),
              }
            : undefined
        }
      />
      <button type="button" className="btn btn-primary" disabled={!canSave} onClick={() => void save()}>
        {saving ? <Spinner size={12} label="Saving" /> : <Icon name="save" />}
        Save {formatDuration(Math.max(1, Math.round(length)))} clip
      </button>
    </footer>
  );
}
