// The wire between the page and the application shell. Nothing outside src/platform talks to WebKit.
//
// A command goes out as one JSON text {id, cmd, args | bytes} through the "kivo" script message
// handler; the shell answers later by calling window.__kivo.answer(id, envelope), where envelope
// is the JSON text of {ok, value} or {ok, error}. Events come in through window.__kivo.dispatch,
// which the shell calls with the event name and its payload as arguments.
//
// The shell defines window.__kivo before any script of the page runs, fixed for the page's life,
// and this bridge attaches its functions to it once; nothing the page loads later can wrap it.

export type Envelope = { ok: true; value?: unknown } | { ok: false; error: unknown };

export type OutgoingMessage = { cmd: string; args?: unknown } | { cmd: string; bytes: string };

/** Carries one command text to the shell: WebKit in the product, a scripted fake in tests. */
export interface Transport {
  send(text: string): void;
}

type EventHandler = (payload: unknown) => void;

interface KivoHandlers {
  dispatch: (event: string, payload: unknown) => void;
  answer: (id: string, envelope: string) => void;
  invoke: (cmd: string, args?: unknown) => Promise<unknown>;
}

interface KivoGlobal extends KivoHandlers {
  /** The shell's: takes the bridge's functions the first time only; answers whether it took them. */
  attach?: (handlers: KivoHandlers) => boolean;
  /** Only in a run driven by a test: sees every event the page gets. */
  observe?: (observer: (event: string, payload: unknown) => void) => void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): unknown } | undefined> };
    __kivo?: KivoGlobal;
  }
}

let transport: Transport | null | undefined;

function webkitTransport(): Transport | null {
  const handler = typeof window !== "undefined" ? window.webkit?.messageHandlers?.kivo : undefined;
  if (!handler) return null;
  return { send: (text) => void handler.postMessage(text) };
}

/** Replaces the transport (tests and development builds); null falls back to WebKit. */
export function setTransport(next: Transport | null): void {
  transport = next;
  handlers.clear();
  pendingListens.clear();
  // Calls made over the old transport are forgotten, as a page load forgets them.
  calls.clear();
  loadToken = newLoadToken();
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

// Request ids are unique to this page load: a random token and a counter. An answer meant for an
// earlier load never matches a call of this one.
function newLoadToken(): string {
  const bytes = new Uint8Array(8);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

interface OpenCall {
  cmd: string;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

let loadToken = newLoadToken();
let nextCall = 0;
const calls = new Map<string, OpenCall>();

function unwrap(envelope: unknown): unknown {
  if (envelope && typeof envelope === "object" && "ok" in envelope) {
    const e = envelope as Envelope;
    if (e.ok === true) return e.value ?? null;
    if (e.ok === false) throw e.error;
  }
  throw "The shell answered in an unknown form.";
}

/**
 * Called by the shell with the answer to one call: settles that call's promise. An id this page
 * load did not send, or one already answered, is ignored.
 */
export function answer(id: string, envelope: string): void {
  const call = calls.get(id);
  if (!call) return;
  calls.delete(id);
  let parsed: unknown;
  try {
    parsed = JSON.parse(envelope);
  } catch {
    call.reject("The shell answered in an unknown form.");
    return;
  }
  try {
    call.resolve(unwrap(parsed));
  } catch (error) {
    call.reject(error);
  }
}

function send(t: Transport, message: OutgoingMessage): Promise<unknown> {
  installDispatch();
  const id = `${loadToken}.${++nextCall}`;
  return new Promise((resolve, reject) => {
    calls.set(id, { cmd: message.cmd, resolve, reject });
    try {
      t.send(JSON.stringify({ id, ...message }));
    } catch (error) {
      calls.delete(id);
      reject(error);
    }
  });
}

/**
 * Sends one command and resolves with its answer. Rejects with the shell's error value as sent
 * (a {code, message} object or a plain text); the command wrapper normalises it.
 */
export async function invokeRaw(cmd: string, args?: unknown): Promise<unknown> {
  const t = currentTransport();
  if (!t) throw `Command ${cmd} not found`;
  return send(t, args === undefined ? { cmd } : { cmd, args: toJson(args) });
}

/** Sends bytes (base64 text) as a command payload. */
export async function invokeBytes(cmd: string, base64: string): Promise<unknown> {
  const t = currentTransport();
  if (!t) throw `Command ${cmd} not found`;
  return send(t, { cmd, bytes: base64 });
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

// The globals this bridge is attached to (the page's window; other objects in tests).
const attachedTo = new WeakSet<object>();

/**
 * Attaches this bridge to window.__kivo (dispatch for events, answer for command answers, and
 * invoke, which tests driving the window use); done at start-up and again before every call and
 * listen, attaching once. In the shell, window.__kivo is the shell's and takes the first attach
 * only. Without a shell (tests, a browser) the bridge defines it itself, as fixed as the shell's.
 */
export function installDispatch(target: Window = globalThis.window): void {
  if (target === undefined || attachedTo.has(target)) return;
  attachedTo.add(target);
  const handlers: KivoHandlers = { dispatch, answer, invoke: invokeRaw };
  const existing = target.__kivo;
  if (existing) {
    if (typeof existing.attach !== "function" || !existing.attach(handlers))
      console.error("window.__kivo was taken before the page's bridge: answers and events cannot reach the page.");
    return;
  }
  Object.defineProperty(target, "__kivo", {
    value: Object.freeze(handlers),
    configurable: false,
    writable: false,
    enumerable: false,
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
