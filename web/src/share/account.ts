// The account target's status: one store per page, polled every 60 s while any view shows it,
// with the account's view counts and the highlight-colour sync.

import { useEffect, useSyncExternalStore } from "react";
import { api } from "../api/api";
import type { AccountStatus, Settings, TargetConfig } from "../api/types";
import { themeStore } from "../app/theme";
import { ACCOUNT_SERVER } from "./config";

export const POLL_MS = 60_000;
export const THEME_PUSH_DELAY_MS = 1_500;

export type AccountTarget = Extract<TargetConfig, { kind: "fennoWick" }>;

export function accountTarget(settings: Settings | null | undefined): AccountTarget | null {
  return (settings?.targets.find((t) => t.kind === "fennoWick") as AccountTarget | undefined) ?? null;
}

export function defaultAccountTarget(): AccountTarget {
  return { kind: "fennoWick", id: "kivo", label: "Kivo", baseUrl: ACCOUNT_SERVER };
}

export interface AccountState {
  targetId: string | null;
  status: AccountStatus | null;
  checking: boolean;
  at: number;
  views: Record<string, number> | null;
}

/** What is known of an account whose server does not answer: nothing. */
export const OFFLINE: AccountStatus = {
  online: false,
  hasKey: false,
  keyRejected: false,
  username: null,
  clipCount: null,
  storageBytes: null,
  kivoId: null,
  discord: null,
  discordVisibility: null,
  theme: null,
  deviceProblem: null,
};

let state: AccountState = { targetId: null, status: null, checking: false, at: 0, views: null };
const subscribers = new Set<() => void>();
const compared = new Set<string>();
let users = 0;
let pollTimer: ReturnType<typeof setInterval> | null = null;
let pushTimer: ReturnType<typeof setTimeout> | null = null;

function set(next: Partial<AccountState>): void {
  state = { ...state, ...next };
  for (const s of [...subscribers]) s();
}

export function isUsable(s: AccountStatus | null | undefined): boolean {
  return !!s && s.online && s.hasKey && !s.keyRejected && !s.deviceProblem;
}

export function accountState(): AccountState {
  return state;
}

/** Forgets everything (a new page load; tests). */
export function resetAccountStore(): void {
  state = { targetId: null, status: null, checking: false, at: 0, views: null };
  compared.clear();
  if (pollTimer) clearInterval(pollTimer);
  if (pushTimer) clearTimeout(pushTimer);
  pollTimer = null;
  pushTimer = null;
  users = 0;
  for (const s of [...subscribers]) s();
}

async function pushTheme(targetId: string, theme: string): Promise<void> {
  try {
    const confirmed = await api.kivoSetTheme(targetId, theme);
    if (state.targetId === targetId && state.status) set({ status: { ...state.status, theme: confirmed } });
  } catch {
    // the next change tries again
  }
}

async function afterAnswer(targetId: string, status: AccountStatus): Promise<void> {
  // Highlight colour: compared once per target and page load; the account's colour never changes the page.
  if (isUsable(status) && status.theme && !compared.has(targetId)) {
    compared.add(targetId);
    const mine = themeStore.current();
    if (status.theme === "paper" && mine !== "paper") void pushTheme(targetId, mine);
  }
  if (!isUsable(status)) {
    if (state.targetId === targetId && (!status.hasKey || status.keyRejected)) set({ views: null });
    return;
  }
  try {
    const views = await api.kivoClipViews(targetId);
    if (state.targetId === targetId) set({ views });
  } catch {
    // counts stay as they were
  }
}

export async function refreshAccountStatus(targetId?: string | null): Promise<AccountStatus | null> {
  const target = targetId === undefined ? state.targetId : targetId;
  if (target !== state.targetId) set({ targetId: target, status: null, views: null, at: 0 });
  if (!target) return null;
  set({ checking: true });
  let status: AccountStatus;
  try {
    status = await api.kivoStatus(target);
  } catch {
    const offline = { ...OFFLINE };
    if (state.targetId === target) set({ status: offline, checking: false, at: Date.now() });
    return offline;
  }
  if (state.targetId === target) set({ status, checking: false, at: Date.now() });
  void afterAnswer(target, status);
  return status;
}

themeStore.subscribe((picked) => {
  if (pushTimer) clearTimeout(pushTimer);
  pushTimer = setTimeout(() => {
    pushTimer = null;
    const { targetId, status } = state;
    if (targetId && status && isUsable(status) && status.theme && status.theme !== picked)
      void pushTheme(targetId, picked);
  }, THEME_PUSH_DELAY_MS);
});

function subscribe(listener: () => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

/** The account status of a target, kept fresh while the calling view shows. */
export function useAccountStatus(targetId: string | null | undefined): AccountState {
  const snapshot = useSyncExternalStore(subscribe, accountState);
  const target = targetId ?? null;
  useEffect(() => {
    users += 1;
    const stale = Date.now() - state.at > POLL_MS && !state.checking;
    if (target !== state.targetId || stale) void refreshAccountStatus(target);
    if (!pollTimer) pollTimer = setInterval(() => void refreshAccountStatus(), POLL_MS);
    return () => {
      users -= 1;
      if (users <= 0 && pollTimer) {
        clearInterval(pollTimer);
        pollTimer = null;
        users = 0;
      }
    };
  }, [target]);
  if (snapshot.targetId === target) return snapshot;
  return { targetId: target, status: null, checking: true, at: 0, views: null };
}

export type AccountLook = "idle" | "bad" | "warn" | "ok";

export function accountLabel(s: AccountState): { label: string; state: AccountLook } {
  if (!s.targetId) return { label: "No server", state: "idle" };
  const st = s.status;
  if (!st) return { label: "Connecting…", state: "idle" };
  if (!st.online) return { label: "Offline", state: "bad" };
  if (!st.hasKey) return { label: "Not signed in", state: "warn" };
  if (st.keyRejected) return { label: "Sign in again", state: "warn" };
  return { label: st.username ? `Connected as ${st.username}` : "Connected", state: "ok" };
}

export function viewCount(s: AccountState, remoteId: string | null | undefined): number | null {
  if (!remoteId || !s.views) return null;
  const n = s.views[remoteId];
  return typeof n === "number" ? n : null;
}
