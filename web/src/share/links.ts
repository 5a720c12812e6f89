// Uploads that run, their progress, links not yet in the library, and the quick upload.

import { useCallback, useSyncExternalStore } from "react";
import { api } from "../api/api";
import { errorMessage } from "../api/command";
import { onUploadProgress } from "../api/events";
import type { LibraryItem, Settings, UploadOutcome, UploadRecord } from "../api/types";
import { setClipSavedHook, useApp, type ToastKind } from "../app/AppProvider";
import { readPreference } from "../app/prefs";
import { storage } from "../app/storage";
import { copyText } from "../kit/clipboard";
import { accountTarget, useAccountStatus, viewCount } from "./account";

export interface ItemProgress {
  fraction: number;
  processing: boolean;
}

type Toaster = (kind: ToastKind, message: string) => void;

interface LinkState {
  progress: Map<string, ItemProgress>;
  running: Map<string, Promise<UploadRecord | null>>;
  links: Map<string, UploadRecord>;
  waiting: Set<string>;
}

let links: LinkState = { progress: new Map(), running: new Map(), links: new Map(), waiting: new Set() };
let version = 0;
const subscribers = new Set<() => void>();
let progressListener: Promise<unknown> | null = null;

function changed(): void {
  version += 1;
  for (const s of [...subscribers]) s();
}

export function resetLinkStore(): void {
  links = { progress: new Map(), running: new Map(), links: new Map(), waiting: new Set() };
  progressListener = null;
  changed();
}

function startProgressListener(): void {
  if (progressListener) return;
  progressListener = onUploadProgress((p) => {
    if (!p || !links.progress.has(p.id)) return;
    const fraction = p.totalBytes > 0 ? Math.min(1, p.uploadedBytes / p.totalBytes) : 0;
    links.progress.set(p.id, { fraction, processing: fraction >= 1 });
    changed();
  }).catch(() => {
    progressListener = null;
  });
}

export function progressOf(itemId: string): ItemProgress | null {
  return links.progress.get(itemId) ?? null;
}

export function isUploading(itemId: string): boolean {
  return links.running.has(itemId);
}

export function storedLink(itemId: string): UploadRecord | null {
  return links.links.get(itemId) ?? null;
}

/** The item's link on the account target: the library's record first, else this page's own. */
export function accountLink(item: LibraryItem, settings: Settings | null): UploadRecord | null {
  const target = accountTarget(settings);
  if (!target) return null;
  const own = [...(item.uploads ?? [])].reverse().find((u) => u.target === target.id);
  if (own) return own;
  const stored = links.links.get(item.id);
  return stored && stored.target === target.id ? stored : null;
}

export function forgetLink(itemId: string, url: string): void {
  const stored = links.links.get(itemId);
  if (stored && stored.url === url) {
    links.links.delete(itemId);
    changed();
  }
}

async function waitReady(
  itemId: string,
  targetId: string,
  remoteId: string,
  url: string,
  toast: Toaster,
): Promise<void> {
  links.waiting.add(itemId);
  links.progress.set(itemId, { fraction: 1, processing: true });
  changed();
  try {
    const answer = await api.kivoWaitReady(itemId, targetId, remoteId, url);
    if (answer === "failed") {
      forgetLink(itemId, url);
      toast("error", "Kivo could not process this clip, so its link was removed");
    }
  } catch {
    // a clip that never answers keeps its link
  } finally {
    links.waiting.delete(itemId);
    if (!links.running.has(itemId)) links.progress.delete(itemId);
    changed();
  }
}

/** Runs one upload of an item through the store, with its progress and the wait for the server. */
export async function trackUpload(
  itemId: string,
  targetId: string,
  run: () => Promise<UploadOutcome>,
  toast: Toaster,
): Promise<UploadOutcome> {
  startProgressListener();
  links.progress.set(itemId, { fraction: 0, processing: false });
  let finish!: (record: UploadRecord | null) => void;
  links.running.set(itemId, new Promise((resolve) => (finish = resolve)));
  changed();
  try {
    const outcome = await run();
    const record: UploadRecord = { target: targetId, url: outcome.url, uploadedAt: new Date().toISOString() };
    if (outcome.remoteId) record.remoteId = outcome.remoteId;
    links.links.set(itemId, record);
    finish(record);
    if (outcome.processing && outcome.remoteId) void waitReady(itemId, targetId, outcome.remoteId, outcome.url, toast);
    return outcome;
  } catch (err) {
    finish(null);
    throw err;
  } finally {
    links.running.delete(itemId);
    if (!links.waiting.has(itemId)) links.progress.delete(itemId);
    changed();
  }
}

export function uploadStatusText(p: ItemProgress): string {
  return p.processing ? "Processing on the server…" : `Uploading to Kivo… ${Math.round(p.fraction * 100)}%`;
}

async function finishQuick(record: UploadRecord | null, fresh: boolean, copy: boolean, toast: Toaster) {
  if (!record) return null;
  if (copy) {
    try {
      await copyText(record.url);
      toast("success", `${fresh ? "Uploaded. " : ""}Kivo link copied — paste it in Discord to play it there`);
    } catch {
      toast("success", `Uploaded to Kivo: ${record.url}`);
    }
  } else if (fresh) {
    toast("success", `Uploaded to Kivo: ${record.url}`);
  }
  return record;
}

/** Uploads a clip to the account target (once) and copies its link. */
export async function quickUpload(
  item: LibraryItem,
  settings: Settings | null,
  toast: Toaster,
  copy: boolean,
): Promise<UploadRecord | null> {
  const target = accountTarget(settings);
  if (!target) {
    toast("info", "Add a Kivo server in Settings → Kivo to get links");
    return null;
  }
  const existing = accountLink(item, settings);
  if (existing) return finishQuick(existing, false, copy, toast);
  const running = links.running.get(item.id);
  if (running) {
    if (!copy) {
      toast("info", "Already uploading to Kivo");
      return running;
    }
    toast("info", "Still uploading — the link is copied when it is done");
    return finishQuick(await running, true, copy, toast);
  }
  const hasKey = await api.targetHasSecret(target.id).catch(() => false);
  if (!hasKey) {
    toast("info", "Sign in to Kivo in Settings → Kivo to upload");
    return null;
  }
  const meta = {
    title: item.title,
    description: null,
    gameSlug: null,
    tags: [],
    visibility: storage.get("kivo.kivoVisibility") === "public" ? ("public" as const) : ("unlisted" as const),
  };
  try {
    await trackUpload(item.id, target.id, () => api.upload(item.id, target.id, meta), toast);
  } catch (err) {
    toast("error", errorMessage(err));
    return null;
  }
  return finishQuick(accountLink(item, settings), true, copy, toast);
}

/** Opens a web link in the user's browser; falls back to a new browsing context for http(s) only. */
export async function openLink(url: string, toast: Toaster): Promise<void> {
  try {
    await api.openLink(url);
  } catch (err) {
    let safe = false;
    try {
      const parsed = new URL(url);
      safe = parsed.protocol === "https:" || parsed.protocol === "http:";
    } catch {
      safe = false;
    }
    if (!safe) {
      toast("error", errorMessage(err));
      return;
    }
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

function subscribe(listener: () => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

export function useLinkStore(): number {
  return useSyncExternalStore(subscribe, () => version);
}

/** What a clip's controls need to offer its Kivo link. */
export function useLinkActions(item: LibraryItem | null) {
  const { settings, toast } = useApp();
  useLinkStore();
  const target = accountTarget(settings);
  const account = useAccountStatus(target?.id ?? null);
  const link = item ? accountLink(item, settings) : null;
  const upload = item ? progressOf(item.id) : null;
  const st = account.status;
  const signedIn = !!st && st.online && st.hasKey && !st.keyRejected;
  const copyLink = useCallback(
    (other?: LibraryItem) => {
      const it = other ?? item;
      return it ? quickUpload(it, settings, toast, true) : Promise.resolve(null);
    },
    [item, settings, toast],
  );
  const uploadOnly = useCallback(
    (other?: LibraryItem) => {
      const it = other ?? item;
      return it ? quickUpload(it, settings, toast, false) : Promise.resolve(null);
    },
    [item, settings, toast],
  );
  return {
    available: !!target,
    canUpload: signedIn && !link && !upload,
    canCopy: !!link || signedIn || !!upload,
    link,
    views: viewCount(account, link?.remoteId),
    upload,
    busy: upload !== null,
    label: link ? "Copy Kivo link" : "Upload & copy Kivo link",
    copyLink,
    uploadOnly,
  };
}

// A saved clip goes up by itself when the user asked for it and an account target exists.
setClipSavedHook((item, app) => {
  if (readPreference(app.appSettings?.ui, "kivoAutoUpload", "0") !== "1") return;
  if (!accountTarget(app.settings)) return;
  void quickUpload(item, app.settings, app.toast, false);
});
