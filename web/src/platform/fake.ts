// A scripted stand-in for the shell, for tests and development builds (never the product build).
// It speaks the same wire as the shell: it reads each command text {id, cmd, args | bytes} and
// answers later through window.__kivo.answer(id, envelope); events go through
// window.__kivo.dispatch, to names the page listens to.

import { dispatch, setTransport, type Transport } from "./bridge";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

type Responder = (args: Record<string, unknown> | undefined) => unknown;

interface Script {
  kind: "value" | "error";
  value: unknown;
}

interface Held {
  args: Record<string, unknown> | undefined;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

export class FakeBridge implements Transport {
  readonly calls: RecordedCall[] = [];
  readonly listening = new Set<string>();
  private readonly scripts = new Map<string, Script | Responder>();
  private readonly held = new Map<string, Held[]>();
  private readonly holding = new Set<string>();

  /** Makes this fake the page's transport. */
  install(): this {
    setTransport(this);
    return this;
  }

  /** Answers every call of a command with a value, or with what a function of the arguments gives. */
  answer(cmd: string, value: unknown): this {
    this.scripts.set(cmd, typeof value === "function" ? (value as Responder) : { kind: "value", value });
    return this;
  }

  /** Rejects every call of a command with an error value (a {code, message} object or a text). */
  reject(cmd: string, error: unknown): this {
    this.scripts.set(cmd, { kind: "error", value: error });
    return this;
  }

  /** Keeps the calls of a command waiting until the test settles them through `pending`. */
  hold(cmd: string): this {
    this.holding.add(cmd);
    return this;
  }

  /** The calls of a held command that are still waiting, oldest first. */
  pending(cmd: string): Held[] {
    return this.held.get(cmd) ?? [];
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** Sends an event the way the shell does: only names the page listens to. */
  emit(event: string, payload: unknown): boolean {
    if (!this.listening.has(event)) return false;
    dispatch(event, payload);
    return true;
  }

  send(text: string): void {
    const message = JSON.parse(text) as { id: string; cmd: string; args?: Record<string, unknown> };
    const { id, cmd } = message;
    const args = message.args;
    this.calls.push({ cmd, args });
    // As from the shell: the answer arrives later, through the page's answer function.
    const settle = (envelope: Envelope) => {
      void Promise.resolve().then(() => window.__kivo?.answer(id, JSON.stringify(envelope)));
    };
    if (cmd === "plugin:event|listen" || cmd === "plugin:event|unlisten") {
      const name = String(args?.event ?? "");
      if (cmd === "plugin:event|listen") this.listening.add(name);
      else this.listening.delete(name);
      settle({ ok: true, value: null });
      return;
    }
    if (this.holding.has(cmd)) {
      const list = this.held.get(cmd) ?? [];
      const entry: Held = {
        args,
        resolve: (value) => {
          list.splice(list.indexOf(entry), 1);
          settle({ ok: true, value: value ?? null });
        },
        reject: (error) => {
          list.splice(list.indexOf(entry), 1);
          settle({ ok: false, error });
        },
      };
      list.push(entry);
      this.held.set(cmd, list);
      return;
    }
    const script = this.scripts.get(cmd);
    if (!script) {
      settle({ ok: false, error: `Command ${cmd} not found` });
      return;
    }
    if (typeof script === "function") {
      try {
        Promise.resolve(script(args)).then(
          (value) => settle({ ok: true, value: value ?? null }),
          (error) => settle({ ok: false, error }),
        );
      } catch (error) {
        settle({ ok: false, error });
      }
      return;
    }
    settle(script.kind === "value" ? { ok: true, value: script.value ?? null } : { ok: false, error: script.value });
  }
}
