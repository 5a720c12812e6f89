// How Zuradi's last save went: its failure, the copy being shrunk, the upload, or what was saved.

import { Spinner } from "../../../kit/controls";
import { Icon } from "../../../kit/Icon";
import { uploadStatusText } from "../../../share/links";
import type { ZuradiSave } from "./useZuradiSave";

export function SaveStatus({ saver, openLibrary }: { saver: ZuradiSave; openLibrary: () => void }) {
  const { failure, saved, saving, newest, link } = saver;
  const shrink = newest ? saver.copy.progressFor(newest.id) : null;
  if (!(failure || shrink !== null || saved.length > 0)) return null;
  return (
    <div className="zuradi-status" role="status">
      {failure ? (
        <p className="alert">
          <Icon name="warning" /> {failure}
        </p>
      ) : null}
      {shrink !== null ? (
        <p className="small">
          <Spinner size={12} label="Shrinking" /> Saved — shrinking a copy for the clipboard… {Math.round(shrink * 100)}
          %
        </p>
      ) : link.upload ? (
        <p className="small">
          <Spinner size={12} label="Uploading to Kivo" /> {uploadStatusText(link.upload)}
        </p>
      ) : saved.length > 0 ? (
        <div className="row">
          <Icon name="check" />
          <span className="grow">
            {saved.length === 1 ? `Saved “${saved[0].title}”` : `${saved.length} clips saved`}
          </span>
          <button type="button" className="btn btn-ghost btn-small" disabled={saving} onClick={openLibrary}>
            Open library
            <Icon name="chevron" />
          </button>
        </div>
      ) : null}
    </div>
  );
}
