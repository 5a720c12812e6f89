// Zuradi's limits and marks.

/** The quick selections, in seconds back from the moment Zuradi opened. */
export const LAST_LENGTHS = [15, 30, 60, 120];
/** Times closer than this, in seconds, count as the same. */
export const CLOSE = 0.05;
/** How far, in seconds, a track may drift from the video before it is moved back. */
export const DRIFT = 0.12;
/** The screens choice that saves a video per screen. */
export const EACH = "*each";
