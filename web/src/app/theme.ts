// Highlight colours: the theme table, the current theme and its listeners.

import { storage } from "./storage";

export interface Theme {
  id: string;
  name: string;
  accent: string;
  hover: string;
  ink: string;
  live: string;
  fill?: string;
}

export const THEMES: readonly Theme[] = [
  { id: "paper", name: "Paper", accent: "#ece8df", hover: "#ffffff", ink: "#121212", live: "#ffb224" },
  { id: "amber", name: "Amber", accent: "#ffb224", hover: "#ffc95e", ink: "#1a1200", live: "#ffb224" },
  { id: "lime", name: "Lime", accent: "#b9f24b", hover: "#cdf978", ink: "#131a03", live: "#b9f24b" },
  { id: "mint", name: "Mint", accent: "#58e0c0", hover: "#84ecd4", ink: "#03201a", live: "#58e0c0" },
  { id: "sky", name: "Sky", accent: "#6cb6ff", hover: "#98ccff", ink: "#04121f", live: "#6cb6ff" },
  { id: "violet", name: "Violet", accent: "#b49cff", hover: "#cbbaff", ink: "#130a2b", live: "#b49cff" },
  { id: "pink", name: "Pink", accent: "#ff8ac4", hover: "#ffadd6", ink: "#2a0716", live: "#ff8ac4" },
  {
    id: "pride",
    name: "Pride",
    accent: "#ff8ac4",
    hover: "#ffadd6",
    ink: "#14101a",
    live: "#ff8ac4",
    fill: "linear-gradient(90deg, #ff5f6d, #ff9f43, #ffd84d, #4cd97b, #4da6ff, #b07cff)",
  },
];

export const THEME_KEY = "kivo.theme";

export function themeById(id: string | null | undefined): Theme {
  return THEMES.find((t) => t.id === id) ?? THEMES[0];
}

type Listener = (id: string) => void;

let current = THEMES[0].id;
const listeners = new Set<Listener>();

export const themeStore = {
  current(): string {
    return current;
  },
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  stored(): string {
    const id = storage.get(THEME_KEY);
    return THEMES.some((t) => t.id === id) ? (id as string) : THEMES[0].id;
  },
  apply(id: string, persist: boolean): Theme {
    const theme = themeById(id);
    const root = document.documentElement;
    root.style.setProperty("--accent", theme.accent);
    root.style.setProperty("--accent-hover", theme.hover);
    root.style.setProperty("--accent-ink", theme.ink);
    root.style.setProperty("--live", theme.live);
    if (theme.fill) {
      root.style.setProperty("--accent-fill", theme.fill);
      root.setAttribute("data-rainbow", "");
    } else {
      root.style.removeProperty("--accent-fill");
      root.removeAttribute("data-rainbow");
    }
    const previous = current;
    current = theme.id;
    if (persist) {
      if (theme.id !== previous) for (const l of [...listeners]) l(theme.id);
      storage.set(THEME_KEY, theme.id);
    }
    return theme;
  },
};
