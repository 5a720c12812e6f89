// Test environment: jsdom lacks a few browser parts the page uses.
import "@testing-library/jest-dom/vitest";
import { afterEach, beforeEach, vi } from "vitest";
import { configure } from "@testing-library/react";
import { settingsDrafts } from "../app/settingsDrafts";
import { setTransport } from "../platform/bridge";

// The machine is shared: give slow renders time rather than fail on load.
configure({ asyncUtilTimeout: 5000 });

// Media queries: tests set window.innerWidth and the query "(max-width: Npx)" follows it.
type Mql = MediaQueryList & { listeners: Set<(e: MediaQueryListEvent) => void> };
const queries = new Set<Mql>();

function evaluate(query: string): boolean {
  const max = /max-width:\s*(\d+)px/.exec(query);
  if (max) return window.innerWidth <= Number(max[1]);
  const min = /min-width:\s*(\d+)px/.exec(query);
  if (min) return window.innerWidth >= Number(min[1]);
  return false;
}

Object.defineProperty(window, "matchMedia", {
  configurable: true,
  value: (query: string): MediaQueryList => {
    const listeners = new Set<(e: MediaQueryListEvent) => void>();
    const mql = {
      media: query,
      get matches() {
        return evaluate(query);
      },
      onchange: null,
      listeners,
      addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
      removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
      addListener: (l: (e: MediaQueryListEvent) => void) => listeners.add(l),
      removeListener: (l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
      dispatchEvent: () => true,
    } as unknown as Mql;
    queries.add(mql);
    return mql;
  },
});

/** Changes the window width and tells every media query. */
export function resizeWindow(width: number): void {
  Object.defineProperty(window, "innerWidth", { configurable: true, writable: true, value: width });
  for (const mql of queries) {
    for (const l of mql.listeners) l({ matches: mql.matches, media: mql.media } as MediaQueryListEvent);
  }
  window.dispatchEvent(new Event("resize"));
}

if (!("PointerEvent" in window)) {
  class PointerEventStub extends MouseEvent {
    readonly pointerId: number;
    readonly pointerType: string;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
      this.pointerType = init.pointerType ?? "mouse";
    }
  }
  Object.defineProperty(window, "PointerEvent", { configurable: true, value: PointerEventStub });
}

class ResizeObserverStub {
  observe() {}
  unobserve() {}
  disconnect() {}
}
Object.defineProperty(window, "ResizeObserver", { configurable: true, value: ResizeObserverStub });

Object.defineProperty(HTMLMediaElement.prototype, "play", { configurable: true, value: () => Promise.resolve() });
Object.defineProperty(HTMLMediaElement.prototype, "pause", { configurable: true, value: () => undefined });
Object.defineProperty(HTMLMediaElement.prototype, "load", { configurable: true, value: () => undefined });
if (!Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => undefined;
if (!Element.prototype.setPointerCapture) Element.prototype.setPointerCapture = () => undefined;
if (!Element.prototype.releasePointerCapture) Element.prototype.releasePointerCapture = () => undefined;

beforeEach(() => {
  const clipboard = {
    writeText: vi.fn(() => Promise.resolve()),
    readText: vi.fn(() => Promise.resolve("")),
  };
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: clipboard });
  if (!document.execCommand) (document as { execCommand?: unknown }).execCommand = () => true;
  resizeWindow(1180);
});

afterEach(() => {
  setTransport(null);
  settingsDrafts.clear();
  window.localStorage.clear();
});
