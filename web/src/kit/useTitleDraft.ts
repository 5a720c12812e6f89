// A clip's title edited in place: the draft, Enter or leaving the field to rename, Escape to keep the
// title as it was. The library's cards, its detail panel and the last saved clip edit titles this way.

import { useRef, type FocusEvent, type KeyboardEvent } from "react";
import { MAX_TITLE, titleToSend } from "../lib/titles";
import { useStateFrom } from "./hooks";

export interface TitleDraftOptions {
  /** The item whose title is edited: the draft starts over from its title when the item or its title changes. */
  item: { id: string; title: string } | null | undefined;
  /**
   * Renames the item to a changed, trimmed title; resolves to the renamed item, or to undefined when
   * renaming failed (as `attempt` does), and the draft goes back to the title.
   */
  rename: (title: string) => Promise<{ title: string } | undefined>;
  /** Called once an edit ends, kept or cancelled, before any renaming starts. */
  onEnd?: () => void;
  /** Selects the whole title when the field takes the focus. */
  selectOnFocus?: boolean;
}

export interface TitleDraft {
  draft: string;
  /** The props of the title's text field. */
  field: {
    value: string;
    maxLength: number;
    onChange: (e: { target: { value: string } }) => void;
    onFocus: (e: FocusEvent<HTMLInputElement>) => void;
    onKeyDown: (e: KeyboardEvent<HTMLInputElement>) => void;
    onBlur: () => void;
  };
}

export function useTitleDraft({ item, rename, onEnd, selectOnFocus = false }: TitleDraftOptions): TitleDraft {
  const title = item?.title ?? "";
  const [draft, setDraftState] = useStateFrom([item?.id, title], () => title);
  // Read by handlers that follow a change within the same event (Escape, then the blur it causes).
  const latest = useRef({ draft, title });
  latest.current = { draft, title };
  // An edit runs from the field's focus to its first Enter, Escape or blur; what follows waits for the next focus.
  const editing = useRef(true);

  const setDraft = (text: string) => {
    latest.current.draft = text;
    setDraftState(text);
  };

  const end = (): boolean => {
    if (!editing.current) return false;
    editing.current = false;
    onEnd?.();
    return true;
  };

  const cancel = () => {
    if (end()) setDraft(latest.current.title);
  };

  const commit = () => {
    const { draft: typed, title: current } = latest.current;
    if (!end()) return;
    const next = titleToSend(typed, current);
    if (next === null) {
      setDraft(current);
      return;
    }
    void rename(next).then((renamed) => setDraft(renamed ? renamed.title : latest.current.title));
  };

  return {
    draft,
    field: {
      value: draft,
      maxLength: MAX_TITLE,
      onChange: (e) => setDraft(e.target.value),
      onFocus: (e) => {
        editing.current = true;
        if (selectOnFocus) e.currentTarget.select();
      },
      onKeyDown: (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          commit();
          e.currentTarget.blur();
        } else if (e.key === "Escape") {
          // Escape ends the edit only: it does not also close what holds the field.
          e.preventDefault();
          e.stopPropagation();
          cancel();
          e.currentTarget.blur();
        }
      },
      onBlur: commit,
    },
  };
}
