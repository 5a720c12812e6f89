// A clip's title as the program takes it: 1 to 200 characters ("Titles must be 1 to 200 characters.").
export const MAX_TITLE = 200;

/**
 * The title a rename sends for what was typed over `current`: the text trimmed, or null when that
 * leaves nothing or the title as it was (nothing to send). A title over the limit is sent, and the
 * program's answer says why it is refused: the fields stop typing at MAX_TITLE, so only a title that
 * was already longer can get there.
 */
export function titleToSend(typed: string, current: string): string | null {
  const title = typed.trim();
  return title && title !== current ? title : null;
}
