// The wire between the page and the application shell. Nothing outside src/platform talks to WebKit.
//
// Commands go out through the "kivo" script message handler (with reply); the shell always resolves
// with an envelope {ok, value} or {ok, error}. Events come in through window.__kivo.dispatch, which the
// shell calls with the event name and its payload as arguments.

export type Envelope = { ok: true; value?: unknown } | { ok: false; error: unknown };

export type OutgoingMessage = { cmd: string; args?: unknown } | { cmd: string; bytes: string };

/** Whatever carries messages to the shell: WebKit in the product, a scripted fake in tests. */
export interface Transport {
  post(message: OutgoingMessage): Promise<unknown>;
}

type EventHandler = (payload: unknown) => void;

interface KivoGlobal {
  dispatch: (event: string, payload: unknown) => void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): Promise<unknown> } | undefined> };
    __kivo?: KivoGlobal;
  }
}

let transport: Transport | null | undefined;

function webkitTransport(): Transport | null {
  const handler = typeof window !== "undefined" ? window.webkit?.messageHandlers?.kivo : undefined;
  if (!handler) return null;
  return { post: (message) => handler.postMessage(message) };
}

/** Replaces the transport (tests and development builds); null falls back to WebKit. */
export function setTransport(next: Transport | null): void {
  transport = next;
  handlers.clear();
  pendingListens.clear();
}

function currentTransport(): Transport | null {
  if (transport === undefined || transport === null) return webkitTransport();
  return transport;
}

/** True when a shell is there to talk to (the page runs in its window). */
export function hasShell(): boolean {
  return currentTransport() !== null;
}

/** Plain JSON copy of the arguments: undefined members are left out, null stays null. */
function toJson(args: unknown): unknown {
  if (args === undefined) return undefined;
  return JSON.parse(JSON.stringify(args));
}

function unwrap(answer: unknown): unknown {
  if (answer && typeof answer === "object" && "ok" in answer) {
    const envelope = answer as Envelope;
    if (envelope.ok === true) return envelope.value ?? null;
    if (envelope.ok === false) throw envelope.error;
  }
  throw "The shell answered in an unknown form.";
}

/**
 * Sends one command and resolves with its answer. Rejects with the shell's error value as sent
 * (a {code, message} object or a plain text); the command wrapper normalises it.
 */
export async function invokeRaw(cmd: string, args?: unknown): Promise<unknown> {
  const t = currentTransport();
  if (!t) throw `Command ${cmd} not found`;
  const message: OutgoingMessage = args === undefined ? { cmd } : { cmd, args: toJson(args) };
  return unwrap(await t.post(message));
}

/** Sends bytes (base64 text) as a command payload. */
export async function invokeBytes(cmd: string, base64: string): Promise<unknown> {
  const t = currentTransport();
  if (!t) throw `Command ${cmd} not found`;
  return unwrap(await t.post({ cmd, bytes: base64 }));
}

const handlers = new Map<string, Set<EventHandler>>();
// Names whose "listen" is on its way to the shell, so a second listener does not ask twice.
const pendingListens = new Map<string, Promise<void>>();

/** Called by the shell for every event; a failing handler never stops the others. */
export function dispatch(event: string, payload: unknown): void {
  const set = handlers.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`handler of ${event} failed:`, err);
    }
  }
}

/** Installs window.__kivo.dispatch; done at start-up and again before every listen (idempotent). */
export function installDispatch(): void {
  if (typeof window === "undefined") return;
  const existing = window.__kivo;
  if (existing && existing.dispatch === dispatch) return;
  Object.defineProperty(window, "__kivo", {
    value: Object.freeze({ dispatch }),
    configurable: true,
    writable: false,
  });
}

/**
 * Subscribes to one event name. The shell is told the first time a name gets a listener and again
 * when its last listener goes. Resolves with the function that unsubscribes.
 */
export async function listenRaw(event: string, handler: EventHandler): Promise<() => void> {
  installDispatch();
  let set = handlers.get(event);
  const first = !set;
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  if (first) {
    const asked = invokeRaw("plugin:event|listen", { event }).then(() => undefined);
    pendingListens.set(event, asked);
    try {
      await asked;
    } catch (err) {
      set.delete(handler);
      if (set.size === 0) handlers.delete(event);
      throw err;
    } finally {
      pendingListens.delete(event);
    }
  } else {
    try {
      await pendingListens.get(event);
    } catch (err) {
      set.delete(handler);
      throw err;
    }
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const current = handlers.get(event);
    if (!current) return;
    current.delete(handler);
    if (current.size === 0) {
      handlers.delete(event);
      invokeRaw("plugin:event|unlisten", { event }).catch(() => undefined);
    }
  };
}
