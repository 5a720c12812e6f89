// Types shared by the Library view and its detail panel.

import type { LibraryItem } from "../../api/types";

/** What a card or the detail panel can do with an item. */
export interface ItemHandlers {
  select: (id: string) => void;
  /** Renames to a title already trimmed and changed; resolves to the renamed item, or undefined when that failed. */
  rename: (item: LibraryItem, title: string) => Promise<LibraryItem | undefined>;
  askDelete: (item: LibraryItem) => void;
  exportItem: (item: LibraryItem) => void;
  reveal: (item: LibraryItem) => void;
  copy: (item: LibraryItem, limit: number | null) => void;
  progressFor: (id: string) => number | null;
}
