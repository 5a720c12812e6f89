// The Library view: every item of the clip library as a grid of cards, filtering, search, import
// (dialog and drop) and the detail panel of the selected item.

import { observeElementRect, useVirtualizer, type Rect, type Virtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { api } from "../../api/api";
import { useEventSubscription } from "../../api/events";
import type { LibraryItem } from "../../api/types";
import { useAppCore } from "../../app/AppProvider";
import { useUiPreference } from "../../app/prefs";
import { CopyMenu } from "../../clips/CopyMenu";
import { itemMenu } from "../../clips/copySizes";
import { ExportDialog } from "../../clips/ExportDialog";
import { UploadDialog } from "../../clips/UploadDialog";
import { useCopyAtSize } from "../../clips/useCopyAtSize";
import { useLinkEntry } from "../../clips/useLinkEntry";
import { Confirm } from "../../kit/Confirm";
import { openContextMenu } from "../../kit/ContextMenu";
import { EmptyState, Segmented, Spinner } from "../../kit/controls";
import { Icon } from "../../kit/Icon";
import { useConfirmAction } from "../../kit/useConfirmAction";
import { useTitleDraft } from "../../kit/useTitleDraft";
import { formatBytes, formatDate, formatDuration, formatViews } from "../../lib/format";
import { assetUrl, folderOf, onDragDrop, openDialog } from "../../platform";
import { storedLink } from "../../share/links";
import { DetailPanel } from "./DetailPanel";
import {
  countItems,
  IMPORT_EXTENSIONS,
  KIND_LABELS,
  mergeItems,
  nextThumbnails,
  NOT_VIDEO,
  readFilter,
  thumbnailsAsked,
  videoPaths,
  visibleItems,
  type Filter,
} from "./library";
import type { ItemHandlers } from "./types";
import "./library.css";

export const MIN_CARD_WIDTH = 200;
export const GRID_GAP = 16;
const CARD_TEXT_HEIGHT = 64;
const FALLBACK_RECT: Rect = { width: 1000, height: 800 };

export function LibraryView() {
  const { libraryVersion, settings, appSettings, attempt, toast } = useAppCore();
  const confirmed = useConfirmAction();
  const [items, setItems] = useState<LibraryItem[] | null>(null);
  const [storedFilter, setStoredFilter] = useUiPreference("libraryFilter", "all");
  const [importFolder, setImportFolder] = useUiPreference("importFolder", "");
  const filter = readFilter(storedFilter);
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [pending, setPending] = useState(0);
  const [dragOver, setDragOver] = useState(false);
  const [deleting, setDeleting] = useState<LibraryItem | null>(null);
  const [uploading, setUploading] = useState<LibraryItem | null>(null);
  const [exporting, setExporting] = useState<LibraryItem | null>(null);
  const [renameId, setRenameId] = useState<string | null>(null);
  const { copyFile, progressFor } = useCopyAtSize();

  // Loading: on show and on every library change; only the answer to the newest call counts.
  const listSeq = useRef(0);
  useEffect(() => {
    const mine = ++listSeq.current;
    void attempt(() => api.libraryList()).then((list) => {
      if (mine !== listSeq.current) return;
      if (list) setItems((prev) => mergeItems(prev, list));
      else setItems((prev) => prev ?? []);
    });
  }, [libraryVersion, attempt]);

  // Thumbnails side by side, two asked per processor, the cards on screen first, each asked once per
  // visit. A success changes the library, so the list reloads and the next ones are asked; a
  // failure only frees its slot (the next reload fills it).
  const requested = useRef(new Set<string>());
  const thumbsRunning = useRef(0);
  const onScreen = useRef<ReadonlySet<string>>(new Set());
  const [thumbTick, setThumbTick] = useState(0);
  const [screenTick, setScreenTick] = useState(0);
  const shownChanged = useCallback((ids: ReadonlySet<string>) => {
    onScreen.current = ids;
    setScreenTick((n) => n + 1);
  }, []);
  useEffect(() => {
    if (!items) return;
    const free = thumbnailsAsked() - thumbsRunning.current;
    for (const next of nextThumbnails(items, requested.current, onScreen.current, free)) {
      requested.current.add(next.id);
      thumbsRunning.current += 1;
      api.libraryThumbnail(next.id).then(
        () => {
          thumbsRunning.current -= 1;
          setThumbTick((n) => n + 1);
        },
        () => {
          thumbsRunning.current -= 1;
        },
      );
    }
  }, [items, thumbTick, screenTick]);

  const counts = useMemo(() => countItems(items ?? []), [items]);
  const visible = useMemo(() => visibleItems(items ?? [], filter, search), [items, filter, search]);
  const selectedItem = useMemo(
    () => (selected ? ((items ?? []).find((it) => it.id === selected) ?? null) : null),
    [items, selected],
  );

  const importPaths = useCallback(
    async (paths: string[]) => {
      const kept = videoPaths(paths);
      if (kept.length === 0) {
        toast("error", NOT_VIDEO);
        return;
      }
      setPending((n) => n + kept.length);
      const done: LibraryItem[] = [];
      for (const p of kept) {
        const item = await attempt(() => api.libraryImport(p));
        setPending((n) => n - 1);
        if (item) done.push(item);
      }
      const last = done.at(-1);
      if (!last) return;
      if (filter !== "all") setStoredFilter("all");
      setSelected(last.id);
      toast("success", done.length > 1 ? `Imported ${done.length} videos` : `Imported ${last.title}`);
    },
    [attempt, toast, filter, setStoredFilter],
  );

  const chooseFiles = useCallback(async () => {
    // Opens where the last import came from (the shell falls back to the Videos folder).
    const chosen = await attempt(() =>
      openDialog({
        title: "Import videos",
        multiple: true,
        directory: false,
        filters: [{ name: "Video", extensions: IMPORT_EXTENSIONS }],
        ...(importFolder ? { defaultPath: importFolder } : {}),
      }),
    );
    if (!chosen) return;
    const paths = Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length > 0 && folderOf(paths[0])) setImportFolder(folderOf(paths[0]));
    await importPaths(paths);
  }, [attempt, importPaths, importFolder, setImportFolder]);

  useEventSubscription(onDragDrop, (e) => {
    if (e.type === "enter" || e.type === "over") setDragOver(true);
    else if (e.type === "leave") setDragOver(false);
    else if (e.type === "drop") {
      setDragOver(false);
      void importPaths(e.paths);
    }
  });

  const handlers = useMemo<ItemHandlers>(
    () => ({
      select: (id) => setSelected((s) => (s === id ? null : id)),
      rename: async (item, title) => {
        const renamed = await attempt(() => api.libraryRename(item.id, title));
        if (renamed) setItems((list) => (list ? list.map((it) => (it.id === renamed.id ? renamed : it)) : list));
        return renamed;
      },
      askDelete: (item) => setDeleting(item),
      exportItem: (item) => setExporting(item),
      reveal: (item) => void attempt(() => api.libraryReveal(item.id)),
      copy: (item, limit) => void copyFile(item, limit),
      progressFor,
    }),
    [attempt, copyFile, progressFor],
  );

  const confirmDelete = () => {
    const item = deleting;
    if (!item) return;
    void confirmed({
      close: () => {
        setDeleting(null);
        setSelected((s) => (s === item.id ? null : s));
      },
      work: () => api.libraryDelete(item.id),
    });
  };

  const saveHotkey = appSettings?.hotkeys?.saveClip ?? "";
  const filterOptions: { value: Filter; label: string }[] = [
    { value: "all", label: `All ${counts.all}` },
    { value: "clip", label: `Clips ${counts.clip}` },
    { value: "recording", label: `Recordings ${counts.recording}` },
    { value: "import", label: `Imports ${counts.import}` },
  ];

  return (
    <div className="library-view">
      <header className="library-header">
        <div>
          <h1>Library</h1>
          <p className="muted" title={settings?.libraryDir ?? undefined}>
            {items === null
              ? "Loading…"
              : `${counts.all} ${counts.all === 1 ? "item" : "items"} · ${formatBytes(counts.bytes)}`}
          </p>
        </div>
        <div className="library-tools">
          <Segmented
            label="Filter by kind"
            options={filterOptions}
            value={filter}
            onChange={(v) => setStoredFilter(v)}
          />
          <input
            type="search"
            className="library-search"
            placeholder="Search titles"
            aria-label="Search titles"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <button type="button" className="btn btn-primary" disabled={pending > 0} onClick={() => void chooseFiles()}>
            {pending > 0 ? <Spinner label="Importing" size={14} /> : <Icon name="import" />}
            {pending > 0 ? `Importing ${pending}…` : "Import"}
          </button>
        </div>
      </header>
      <div className="library-body">
        <div className="library-main">
          {items === null ? (
            <div className="library-grid placeholder" aria-busy="true">
              {Array.from({ length: 8 }, (_, i) => (
                <div key={i} className="library-card skeleton" />
              ))}
            </div>
          ) : items.length === 0 ? (
            <EmptyState icon="film" title="No clips yet">
              <p className="muted">
                Start capture and press {saveHotkey ? <kbd className="keycap">{saveHotkey}</kbd> : "Save clip"}, or drop
                video files here.
              </p>
              <button type="button" className="btn btn-secondary" onClick={() => void chooseFiles()}>
                <Icon name="import" />
                Import videos
              </button>
            </EmptyState>
          ) : visible.length === 0 ? (
            <EmptyState icon="library" title="Nothing matches">
              <p className="muted">Try another filter or search.</p>
            </EmptyState>
          ) : (
            <CardGrid
              items={visible}
              selected={selected}
              renameId={renameId}
              setRenameId={setRenameId}
              handlers={handlers}
              onShown={shownChanged}
            />
          )}
        </div>
        {selectedItem ? (
          <DetailPanel
            key={selectedItem.id}
            item={selectedItem}
            handlers={handlers}
            onClose={() => setSelected(null)}
            onUpload={() => setUploading(selectedItem)}
            onTrimmed={(it) => setSelected(it.id)}
          />
        ) : null}
      </div>
      {dragOver ? (
        <div className="library-drop">
          <Icon name="import" size={32} />
          <p>Drop videos to import</p>
        </div>
      ) : null}
      {deleting ? (
        <Confirm
          title="Move to trash?"
          confirm={
            <>
              <Icon name="trash" />
              Move to trash
            </>
          }
          danger
          onClose={() => setDeleting(null)}
          onConfirm={confirmDelete}
        >
          <strong>{deleting.title}</strong> will be moved to the system trash ({formatBytes(deleting.sizeBytes)}). You
          can restore it from there.
        </Confirm>
      ) : null}
      {exporting ? <ExportDialog item={exporting} onClose={() => setExporting(null)} /> : null}
      {uploading ? <UploadDialog item={uploading} onClose={() => setUploading(null)} /> : null}
    </div>
  );
}

function CardGrid({
  items,
  selected,
  renameId,
  setRenameId,
  handlers,
  onShown,
}: {
  items: LibraryItem[];
  selected: string | null;
  renameId: string | null;
  setRenameId: (id: string | null) => void;
  handlers: ItemHandlers;
  onShown: (ids: ReadonlySet<string>) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(FALLBACK_RECT.width);
  const columns = Math.max(1, Math.floor((width + GRID_GAP) / (MIN_CARD_WIDTH + GRID_GAP)));
  const cardWidth = (width - GRID_GAP * (columns - 1)) / columns;
  const rowHeight = Math.round((cardWidth * 9) / 16 + CARD_TEXT_HEIGHT + GRID_GAP);
  const rows = Math.ceil(items.length / columns);

  const virtualizer: Virtualizer<HTMLDivElement, Element> = useVirtualizer({
    count: rows,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: 3,
    initialRect: FALLBACK_RECT,
    observeElementRect: (instance, cb) =>
      observeElementRect(instance, (rect) => {
        const r = rect.width > 0 || rect.height > 0 ? rect : FALLBACK_RECT;
        setWidth(r.width);
        cb(r);
      }),
  });
  useEffect(() => virtualizer.measure(), [rowHeight, virtualizer]);
  // The grid's width also changes with the page around it (the detail panel opening or closing):
  // read it after every render, so the columns never wait for a late size notification.
  useLayoutEffect(() => {
    const shown = scroller.current?.offsetWidth ?? 0;
    if (shown > 0 && shown !== width) setWidth(shown);
  });

  // The ids of the cards in the scroller's view (not the rows drawn beyond it), told to the view
  // when they change; a layout effect, so the first thumbnails asked are already these.
  const rowsShown = virtualizer.getVirtualItems();
  const viewTop = virtualizer.scrollOffset ?? 0;
  const viewBottom = viewTop + (virtualizer.scrollRect?.height ?? FALLBACK_RECT.height);
  const shownIds: string[] = [];
  for (const row of rowsShown) {
    if (row.end <= viewTop || row.start >= viewBottom) continue;
    for (const item of items.slice(row.index * columns, row.index * columns + columns)) shownIds.push(item.id);
  }
  const shownKey = shownIds.join("\n");
  const lastShown = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (lastShown.current === shownKey) return;
    lastShown.current = shownKey;
    onShown(new Set(shownKey ? shownKey.split("\n") : []));
  }, [shownKey, onShown]);

  const onKeyDown = (e: KeyboardEvent) => {
    const target = e.target as HTMLElement;
    if (!target.classList.contains("card-open")) return;
    const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: columns, ArrowUp: -columns }[e.key];
    if (step === undefined) return;
    e.preventDefault();
    const at = Number(target.dataset.index);
    const next = Math.min(items.length - 1, Math.max(0, at + step));
    const focus = () => scroller.current?.querySelector<HTMLElement>(`.card-open[data-index="${next}"]`);
    const found = focus();
    if (found) {
      found.focus();
      found.scrollIntoView?.({ block: "nearest" });
      return;
    }
    virtualizer.scrollToIndex(Math.floor(next / columns), { align: "auto" });
    requestAnimationFrame(() => focus()?.focus());
  };

  return (
    <div ref={scroller} className="library-scroll" onKeyDown={onKeyDown}>
      <div className="library-rows" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            className="library-grid"
            style={{
              transform: `translateY(${row.start}px)`,
              gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
            }}
          >
            {items.slice(row.index * columns, row.index * columns + columns).map((item, i) => (
              <Card
                key={item.id}
                item={item}
                index={row.index * columns + i}
                selected={item.id === selected}
                renaming={item.id === renameId}
                setRenameId={setRenameId}
                handlers={handlers}
              />
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}

const Card = memo(function Card({
  item,
  index,
  selected,
  renaming,
  setRenameId,
  handlers,
}: {
  item: LibraryItem;
  index: number;
  selected: boolean;
  renaming: boolean;
  setRenameId: (id: string | null) => void;
  handlers: ItemHandlers;
}) {
  const { links, entry: linkEntry } = useLinkEntry(item);
  const shrink = handlers.progressFor(item.id);
  const hasLink = (item.uploads?.length ?? 0) > 0 || storedLink(item.id) !== null;

  const menu = (e: React.MouseEvent) =>
    openContextMenu(
      e,
      itemMenu(item, {
        open: () => handlers.select(item.id),
        rename: () => setRenameId(item.id),
        copy: (limit) => handlers.copy(item, limit),
        export: () => handlers.exportItem(item),
        reveal: () => handlers.reveal(item),
        delete: () => handlers.askDelete(item),
        link: linkEntry
          ? {
              label: linkEntry.label,
              busy: linkEntry.busy,
              action: linkEntry.action,
              upload: links.canUpload ? () => void links.uploadOnly() : undefined,
            }
          : undefined,
      }),
    );

  const kind = KIND_LABELS[item.kind] ?? item.kind;
  const date = formatDate(item.createdAt);
  const size = formatBytes(item.sizeBytes);
  const views = links.views !== null ? formatViews(links.views) : null;
  const meta = [kind, date, size, ...(views !== null ? [views] : [])].join(" · ");

  return (
    <article className={`library-card${selected ? " selected" : ""}`} onContextMenu={menu}>
      <button
        type="button"
        className="card-open"
        data-index={index}
        aria-label={`Open ${item.title}`}
        aria-pressed={selected}
        onClick={() => handlers.select(item.id)}
        onKeyDown={(e) => {
          if (e.key === "Delete") {
            e.preventDefault();
            handlers.askDelete(item);
          } else if (e.key === "F2") {
            e.preventDefault();
            setRenameId(item.id);
          }
        }}
      >
        <span className="card-thumb">
          {item.thumbnail ? (
            <img src={assetUrl(item.thumbnail)} alt="" loading="lazy" decoding="async" />
          ) : (
            <Icon name="film" size={28} />
          )}
          <span className="card-duration">{formatDuration(item.durationSeconds)}</span>
          {shrink !== null ? (
            <span className="card-overlay">
              Shrinking… {Math.round(shrink * 100)}%
              <span className="card-bar" style={{ width: `${shrink * 100}%` }} />
            </span>
          ) : links.upload ? (
            <span className="card-overlay">
              {links.upload.processing
                ? "Processing on the server…"
                : `Uploading… ${Math.round(links.upload.fraction * 100)}%`}
              <span
                className={`card-bar${links.upload.processing ? " sweeping" : ""}`}
                style={{ width: links.upload.processing ? "100%" : `${links.upload.fraction * 100}%` }}
              />
            </span>
          ) : null}
        </span>
      </button>
      <div className="card-text">
        {renaming ? (
          <RenameField item={item} rename={(title) => handlers.rename(item, title)} onEnd={() => setRenameId(null)} />
        ) : (
          <button type="button" className="card-title" title="Click to rename" onClick={() => setRenameId(item.id)}>
            <span title={item.title}>{item.title}</span>
          </button>
        )}
        <div className="card-meta muted" title={meta}>
          {/* The date gives way first: the kind, the size and the views always show whole. */}
          <span className="card-meta-kind">{kind} · </span>
          <span className="card-meta-date">{date}</span>
          <span className="card-meta-size"> · {size}</span>
          {views !== null ? <span className="card-meta-views"> · {views}</span> : null}
          {hasLink ? <Icon name="link" size={12} /> : null}
        </div>
      </div>
      <div className="card-actions">
        <CopyMenu
          form="card"
          title={item.title}
          sizeBytes={item.sizeBytes}
          disabled={shrink !== null}
          onCopy={(limit) => handlers.copy(item, limit)}
          link={linkEntry}
        />
        {links.canUpload ? (
          <button
            type="button"
            className="btn btn-ghost btn-small"
            aria-label={`Upload ${item.title} to Kivo`}
            title="Upload to Kivo"
            onClick={() => void links.uploadOnly()}
          >
            <Icon name="upload" />
          </button>
        ) : null}
        <button
          type="button"
          className="btn btn-ghost btn-small"
          title="Rename (F2)"
          aria-label={`Rename ${item.title}`}
          onClick={() => setRenameId(item.id)}
        >
          <Icon name="edit" />
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-small"
          title="Export a smaller copy"
          aria-label={`Export ${item.title}`}
          onClick={() => handlers.exportItem(item)}
        >
          <Icon name="save" />
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-small"
          title="Open folder location"
          aria-label={`Show ${item.title} in its folder`}
          onClick={() => handlers.reveal(item)}
        >
          <Icon name="folder" />
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-small danger"
          title="Delete (Del)"
          aria-label={`Delete ${item.title}`}
          onClick={() => handlers.askDelete(item)}
        >
          <Icon name="trash" />
        </button>
      </div>
    </article>
  );
});

function RenameField({
  item,
  rename,
  onEnd,
}: {
  item: LibraryItem;
  rename: (title: string) => Promise<LibraryItem | undefined>;
  onEnd: () => void;
}) {
  const { field } = useTitleDraft({ item, rename, onEnd, selectOnFocus: true });
  return (
    <input
      className="card-rename"
      aria-label={`New title for ${item.title}`}
      autoFocus
      {...field}
      onKeyDown={(e) => {
        // The card's own keys (Delete, F2, arrows) are not for a field being typed in.
        e.stopPropagation();
        field.onKeyDown(e);
      }}
    />
  );
}
