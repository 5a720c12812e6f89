// Forms of the texts typed in the account dialogs.

/** Kivo keys start with one of these vendor prefixes, then "_" and at least 30 key characters. */
export const KEY_PREFIXES = ["kivo", "fnwk"] as const;
const KEY_FORM = new RegExp(`^(${KEY_PREFIXES.join("|")})_[A-Za-z0-9_-]{30,}$`);
const ID_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const ID_START = /^[0-9a-f]{8}-[0-9a-f]{4}-/i;
const EMAIL_FORM = /^\S+@\S+\.\S+$/;

export const ID_NOT_KEY = "That is a Kivo ID, not a Kivo key. Use Sign in with Kivo ID instead.";
export const NOT_A_KEY = `That is not a Kivo key. Kivo keys start with ${KEY_PREFIXES[0]}_.`;

export function isKivoKey(text: string): boolean {
  return KEY_FORM.test(text.trim());
}

export function isKivoId(text: string): boolean {
  return ID_FORM.test(text.trim());
}

/** Why a pasted text is not a Kivo key, or null when it is one. */
export function keyProblem(text: string): string | null {
  const t = text.trim();
  if (KEY_FORM.test(t)) return null;
  return ID_START.test(t) ? ID_NOT_KEY : NOT_A_KEY;
}

export function isEmail(text: string): boolean {
  return EMAIL_FORM.test(text.trim());
}

/** The address as saved: trimmed, without trailing slashes. */
export function addressValue(draft: string): string {
  return draft.trim().replace(/\/+$/, "");
}

/** The address without its http or https scheme part, for the note of the account dialog. */
export function bareAddress(address: string): string {
  return address.replace(/^https?:\/\//i, "");
}

/** The origin of an address, or the text itself when it is not a URL. */
export function originOf(address: string): string {
  try {
    return new URL(address).origin;
  } catch {
    return address;
  }
}

export function shortKey(key: string): string {
  return key.slice(0, 8);
}
