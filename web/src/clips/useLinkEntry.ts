// The Kivo link entry of a clip's Copy menu and context menu, shared by the library's cards, its
// detail panel and the Capture view's last saved clip.

import type { LibraryItem } from "../api/types";
import { uploadStatusText, useLinkActions } from "../share/links";
import type { LinkEntry } from "./CopyMenu";

/**
 * The clip's link actions, and the menu entry that copies its Kivo link (uploading it first where
 * it has none): offered only with an account server set up and a link to copy, an upload running
 * or the account signed in; while the upload runs it shows its progress.
 */
export function useLinkEntry(item: LibraryItem | null): {
  links: ReturnType<typeof useLinkActions>;
  entry: LinkEntry | undefined;
} {
  const links = useLinkActions(item);
  const entry =
    item && links.available && links.canCopy
      ? {
          label: links.label,
          busy: links.busy,
          progressText: links.upload ? uploadStatusText(links.upload) : null,
          action: () => void links.copyLink(),
        }
      : undefined;
  return { links, entry };
}
