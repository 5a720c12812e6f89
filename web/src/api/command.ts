// The one way the page runs a back-end command: a call through the shell with failures turned
// into one error shape.

import { invoke } from "../platform";

/** A failed command as the page sees it: the back end's code (or "unknown") and a message to show. */
export class CommandError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = "CommandError";
    this.code = code;
  }
}

/** Turns any rejection value into a CommandError. */
export function toCommandError(value: unknown): CommandError {
  if (value instanceof CommandError) return value;
  if (value !== null && typeof value === "object" && "message" in value) {
    const record = value as { code?: unknown; message: unknown };
    return new CommandError(typeof record.code === "string" ? record.code : "unknown", String(record.message));
  }
  return new CommandError("unknown", String(value));
}

/** The command does not exist in this build, or the page may not call it. */
export function isNotAvailable(error: unknown): boolean {
  const { message } = toCommandError(error);
  return /not found|not allowed|unknown command/i.test(message);
}

export async function command<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(name, args);
  } catch (err) {
    throw toCommandError(err);
  }
}

/** The message of any failure, for toasts and logs. */
export function errorMessage(error: unknown): string {
  return toCommandError(error).message;
}
