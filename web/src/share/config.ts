// Deployment settings of the page, fixed when it is built.

/** The maker's account server address; empty unless the build sets KIVO_ACCOUNT_SERVER. */
export const ACCOUNT_SERVER: string = (import.meta.env.VITE_KIVO_ACCOUNT_SERVER as string | undefined)?.trim() ?? "";
