// Browser storage that never throws: an unavailable storage reads as empty and drops writes.

function store(): Storage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

export const storage = {
  get(key: string): string | null {
    try {
      return store()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  /** Answers whether the value was stored. */
  set(key: string, value: string): boolean {
    try {
      const s = store();
      if (!s) return false;
      s.setItem(key, value);
      return true;
    } catch {
      return false;
    }
  },
  remove(key: string): void {
    try {
      store()?.removeItem(key);
    } catch {
      // nothing to do
    }
  },
  keys(): string[] {
    try {
      const s = store();
      if (!s) return [];
      const out: string[] = [];
      for (let i = 0; i < s.length; i += 1) {
        const k = s.key(i);
        if (k !== null) out.push(k);
      }
      return out;
    } catch {
      return [];
    }
  },
};

export const PREFIX = "kivo.";
export const SEEN_WARNINGS_KEY = "kivo.seenWarnings";
export const UPDATE_LATER_KEY = "kivo.update.later";
/** Storage-only keys under the prefix: never merged into the saved preferences nor written back from them. */
export const STORAGE_ONLY_NAMES = new Set(["seenWarnings", "update.later"]);
