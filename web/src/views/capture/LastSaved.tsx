// The newest clip or recording with its title and actions, and the dialog shown after a clip is saved.

import { memo, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { api } from "../../api/api";
import type { LibraryItem } from "../../api/types";
import { useAppCore } from "../../app/AppProvider";
import { CopyMenu } from "../../clips/CopyMenu";
import { copySizeEntries, fits, itemMenu } from "../../clips/copySizes";
import { ExportDialog } from "../../clips/ExportDialog";
import { Modal } from "../../kit/Modal";
import { useCopyAtSize } from "../../clips/useCopyAtSize";
import { useLinkEntry } from "../../clips/useLinkEntry";
import { openContextMenu } from "../../kit/ContextMenu";
import { Spinner } from "../../kit/controls";
import { Icon } from "../../kit/Icon";
import { useTitleDraft } from "../../kit/useTitleDraft";
import { formatBytes, formatDate, formatDuration } from "../../lib/format";
import { assetUrl } from "../../platform";
import { uploadStatusText, useLinkActions } from "../../share/links";
import { MAX_TITLE, titleToSend } from "../../lib/titles";

/** Whether `a` is shown before `b` as the newest item: the later createdAt, then the greater id (the list's order). */
function newerThan(a: LibraryItem, b: LibraryItem): boolean {
  return a.createdAt > b.createdAt || (a.createdAt === b.createdAt && a.id > b.id);
}

/**
 * The newest item once `saved` (a clip or recording just saved) joined a library whose newest
 * was `shown`, without listing the library again.
 */
export function newestAfterSave(shown: LibraryItem | null, saved: LibraryItem): LibraryItem | null {
  if (saved.kind === "import" || saved.adopted) return shown;
  return !shown || newerThan(saved, shown) ? saved : shown;
}

/**
 * The newest clip or recording this program saved (not an import, not a file found lying in the
 * library's folders), by createdAt compared as text; the first of equals wins.
 */
export function newestItem(items: LibraryItem[]): LibraryItem | null {
  let best: LibraryItem | null = null;
  for (const it of items) {
    if (it.kind === "import" || it.adopted) continue;
    if (!best || it.createdAt > best.createdAt) best = it;
  }
  return best;
}

function Thumb({ item }: { item: LibraryItem }) {
  return item.thumbnail ? (
    <img className="thumb" src={assetUrl(item.thumbnail)} alt="" draggable={false} />
  ) : (
    <span className="thumb thumb-placeholder">
      <Icon name="film" size={24} />
    </span>
  );
}

/** Kept apart from the capture status: a status event (one a second while capturing) leaves it alone. */
export const LastSavedPanel = memo(function LastSavedPanel({
  askName,
  setAskName,
  offerActions,
  setOfferActions,
  openLibrary,
}: {
  askName: boolean;
  setAskName: (on: boolean) => void;
  offerActions: boolean;
  setOfferActions: (on: boolean) => void;
  openLibrary: () => void;
}) {
  const { libraryVersion, lastSaved, lastSavedVersion, attempt } = useAppCore();
  const [item, setItem] = useState<LibraryItem | null | undefined>(undefined);
  const [exporting, setExporting] = useState<LibraryItem | null>(null);
  const titleField = useRef<HTMLInputElement>(null);
  const seq = useRef(0);
  // The libraryVersion that the shown item stands for (-1 while a listing runs or failed).
  const shownVersion = useRef(-1);
  const copy = useCopyAtSize();
  const { links: link, entry: linkEntry } = useLinkEntry(item ?? null);

  // A save's event carries its item: when it is the only change since the shown item was listed,
  // the newest is found from the two, without listing the whole library again (which would compete
  // with the save's own work). Any other change lists anew; only the answer to the newest listing
  // counts, as an older one may arrive last.
  useEffect(() => {
    const version = libraryVersion;
    if (lastSaved && lastSavedVersion === version && shownVersion.current === version - 1 && item !== undefined) {
      ++seq.current;
      shownVersion.current = version;
      const newest = newestAfterSave(item, lastSaved);
      setItem(newest);
      return;
    }
    const mine = ++seq.current;
    shownVersion.current = -1;
    api.libraryList().then(
      (list) => {
        if (mine !== seq.current) return;
        const newest = newestItem(Array.isArray(list) ? list : []);
        shownVersion.current = version;
        setItem(newest);
      },
      () => {
        if (mine !== seq.current) return;
        setItem(null);
      },
    );
    return () => {
      if (mine === seq.current) seq.current += 1;
    };
    // The shown item is read, not watched: it changes with the listings this effect makes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [libraryVersion, lastSaved, lastSavedVersion]);

  const { field: titleProps } = useTitleDraft({
    item,
    rename: async (title) => {
      if (!item) return undefined;
      const renamed = await attempt(() => api.libraryRename(item.id, title));
      if (renamed) setItem(renamed);
      return renamed;
    },
    selectOnFocus: true,
  });

  const reveal = (it: LibraryItem) => void attempt(() => api.libraryReveal(it.id));
  const shrink = item ? copy.progressFor(item.id) : null;

  return (
    <section
      className="last-saved"
      aria-label="Last saved"
      onContextMenu={(e) => {
        if (!item || e.target === titleField.current) return;
        openContextMenu(
          e,
          itemMenu(item, {
            open: openLibrary,
            rename: () => titleField.current?.focus(),
            copy: (limit) => void copy.copyFile(item, limit),
            export: () => setExporting(item),
            reveal: () => reveal(item),
            link: linkEntry,
          }),
        );
      }}
    >
      <div className="row">
        <h3 className="grow">Last saved</h3>
        <button type="button" className="btn btn-ghost btn-small" onClick={openLibrary}>
          Library
          <Icon name="chevron" />
        </button>
      </div>
      {item === undefined ? (
        <p className="muted">
          <Spinner size={12} /> Loading…
        </p>
      ) : item === null ? (
        <p className="muted last-saved-empty">
          <Icon name="film" /> Your newest clip or recording appears here.
        </p>
      ) : (
        <div className="last-saved-item">
          <button type="button" className="last-saved-picture" title="Open in the library" onClick={openLibrary}>
            <Thumb item={item} />
            <span className="badge">{formatDuration(item.durationSeconds)}</span>
          </button>
          <input
            ref={titleField}
            className="title-field"
            type="text"
            aria-label="Title — click to rename"
            title="Click to rename"
            {...titleProps}
          />
          <p className="muted small">
            {item.kind === "recording" ? "Recording" : "Clip"} · {formatDate(item.createdAt)} ·{" "}
            {formatBytes(item.sizeBytes)}
          </p>
          <div className="row last-saved-actions">
            <CopyMenu
              form="detail"
              sizeBytes={item.sizeBytes}
              title={item.title}
              disabled={shrink !== null}
              onCopy={(limit) => void copy.copyFile(item, limit)}
              link={linkEntry}
            />
            <button
              type="button"
              className="btn btn-secondary btn-small"
              title="Save or copy a smaller version"
              onClick={() => setExporting(item)}
            >
              <Icon name="save" />
              Export…
            </button>
            <button
              type="button"
              className="btn btn-ghost btn-small"
              aria-label="Show in folder"
              title="Show in folder"
              onClick={() => reveal(item)}
            >
              <Icon name="folder" />
            </button>
          </div>
          {shrink !== null ? (
            <p className="small">Shrinking… {Math.round(shrink * 100)}%</p>
          ) : link.upload ? (
            <p className="small">
              <Spinner size={12} label="Uploading to Kivo" /> {uploadStatusText(link.upload)}
            </p>
          ) : null}
        </div>
      )}
      <div role="group" aria-label="When a clip is saved" className="rail-group">
        <span className="rail-group-title">When a clip is saved</span>
        <label className="check">
          <input type="checkbox" checked={askName} onChange={(e) => setAskName(e.target.checked)} />
          Ask for a name
        </label>
        <label className="check">
          <input type="checkbox" checked={offerActions} onChange={(e) => setOfferActions(e.target.checked)} />
          Offer to copy, export or open the folder
        </label>
      </div>
      {exporting ? <ExportDialog item={exporting} onClose={() => setExporting(null)} /> : null}
    </section>
  );
});

export function ClipSavedDialog({
  item: saved,
  askName,
  offerActions,
  onExport,
  onClose,
}: {
  item: LibraryItem;
  askName: boolean;
  offerActions: boolean;
  onExport: (item: LibraryItem) => void;
  onClose: () => void;
}) {
  const { attempt } = useAppCore();
  const [item, setItem] = useState(saved);
  const itemRef = useRef(saved);
  const [name, setName] = useState("");
  const nameRef = useRef("");
  const copy = useCopyAtSize();
  const link = useLinkActions(item);
  const [sizes] = useState(() => copySizeEntries());
  const shrink = copy.progressFor(item.id);
  const shrinking = shrink !== null;

  const commit = async (): Promise<LibraryItem> => {
    const current = itemRef.current;
    const title = titleToSend(nameRef.current, current.title);
    if (title === null) return current;
    const renamed = (await attempt(() => api.libraryRename(current.id, title))) ?? current;
    itemRef.current = renamed;
    nameRef.current = "";
    setItem(renamed);
    setName("");
    return renamed;
  };

  const commitAndClose = async () => {
    await commit();
    onClose();
  };

  const copyAt = async (limit: number | null) => {
    const it = await commit();
    await copy.copyFile(it, limit);
    onClose();
  };

  const onNameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    if (offerActions) void copyAt(null);
    else void commitAndClose();
  };

  const footer = (
    <>
      {offerActions ? (
        <>
          <button
            type="button"
            className="btn btn-ghost"
            disabled={shrinking}
            onClick={async () => {
              const it = await commit();
              void attempt(() => api.libraryReveal(it.id));
            }}
          >
            <Icon name="folder" />
            Open folder
          </button>
          <button
            type="button"
            className="btn btn-ghost"
            disabled={shrinking}
            onClick={async () => {
              const it = await commit();
              onClose();
              onExport(it);
            }}
          >
            <Icon name="save" />
            Export…
          </button>
        </>
      ) : null}
      <span className="grow" />
      <button
        type="button"
        className={`btn ${offerActions ? "btn-secondary" : "btn-primary"}`}
        disabled={shrinking}
        onClick={() => void commitAndClose()}
      >
        Done
      </button>
    </>
  );

  return (
    <Modal title="Clip saved" width={460} locked={shrinking} onClose={() => void commitAndClose()} footer={footer}>
      <div className="saved-head">
        <Thumb item={item} />
        <div>
          <p className="saved-title">{item.title}</p>
          <p className="muted small">
            {formatDuration(item.durationSeconds)} · {formatBytes(item.sizeBytes)}
          </p>
        </div>
      </div>
      {askName ? (
        <input
          type="text"
          className="name-field"
          data-autofocus
          maxLength={MAX_TITLE}
          placeholder="Name this clip (optional)"
          aria-label="Clip title"
          disabled={shrinking}
          value={name}
          onChange={(e) => {
            nameRef.current = e.target.value;
            setName(e.target.value);
          }}
          onKeyDown={onNameKey}
        />
      ) : null}
      {offerActions ? (
        <div role="group" aria-label="Copy to clipboard" className="row">
          <button
            type="button"
            className="btn btn-primary"
            data-autofocus={askName ? undefined : true}
            disabled={shrinking}
            onClick={() => void copyAt(null)}
          >
            <Icon name="copy" />
            Copy
          </button>
          {sizes.map((s) => (
            <button
              key={s.id}
              type="button"
              className="btn btn-secondary"
              title={`Copy a version that fits ${s.label}`}
              disabled={shrinking}
              onClick={() => void copyAt(s.limit)}
            >
              {s.label.replace(" · ", " ")}
              {fits(item.sizeBytes, s.limit) ? " ✓" : ""}
            </button>
          ))}
          <button
            type="button"
            className="btn btn-secondary"
            title={link.link ? "Copy the clip's Kivo link" : "Upload to Kivo and copy the link"}
            disabled={shrinking || link.busy}
            onClick={async () => {
              const it = await commit();
              void link.copyLink(it);
              onClose();
            }}
          >
            <Icon name="link" />
            {link.link ? "Kivo link" : "Upload & copy link"}
          </button>
        </div>
      ) : null}
      {shrinking ? (
        <p className="small">Shrinking to fit… {Math.round(shrink * 100)}%</p>
      ) : offerActions ? (
        <p className="muted small">
          ✓ means the clip already fits that Discord limit and is copied as is{askName ? "; Enter copies it" : ""}.
        </p>
      ) : null}
    </Modal>
  );
}
