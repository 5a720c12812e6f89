import { useCallback, useEffect, useLayoutEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";

/**
 * Local state that starts from props and starts over whenever one of `key` changes (compared with Object.is).
 * The reset happens during render, so an edit made right after mounting is never overwritten by a late effect.
 */
export function useStateFrom<S>(key: readonly unknown[], make: () => S): [S, Dispatch<SetStateAction<S>>] {
  const [state, setState] = useState(make);
  const [seen, setSeen] = useState(key);
  if (seen.length !== key.length || seen.some((k, i) => !Object.is(k, key[i]))) {
    setSeen(key);
    setState(make());
  }
  return [state, setState];
}

/** True while the media query matches. */
export function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const mql = window.matchMedia(query);
    const update = () => setMatches(mql.matches);
    update();
    mql.addEventListener("change", update);
    return () => mql.removeEventListener("change", update);
  }, [query]);
  return matches;
}

/** The page's high-resolution time, refreshed every interval while active (and when it becomes active). */
export function useTicker(active: boolean, intervalMs = 250): number {
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    if (!active) return;
    setNow(performance.now());
    const timer = setInterval(() => setNow(performance.now()), intervalMs);
    return () => clearInterval(timer);
  }, [active, intervalMs]);
  return now;
}

/** The window's inner height, kept up to date on resize. */
export function useWindowHeight(): number {
  const [height, setHeight] = useState(() => window.innerHeight);
  useEffect(() => {
    const update = () => setHeight(window.innerHeight);
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);
  return height;
}

/**
 * The border-box height of an element, kept up to date while it is shown; 0 while there is none.
 * Give the returned callback as the element's ref.
 */
export function useElementHeight<T extends HTMLElement>(): [number, (element: T | null) => void] {
  const [element, setElement] = useState<T | null>(null);
  const [height, setHeight] = useState(0);
  useEffect(() => {
    if (!element) {
      setHeight(0);
      return;
    }
    const measure = () => setHeight(element.getBoundingClientRect().height);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [element]);
  return [height, setElement];
}

/**
 * A function that keeps its identity for the component's life and always runs the latest `fn`, so
 * memoised children given it are not re-rendered when only the parent's render changed.
 */
export function useStableCallback<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const latest = useRef(fn);
  useLayoutEffect(() => {
    latest.current = fn;
  });
  return useCallback((...args: A) => latest.current(...args), []);
}

/** The list given before while its items are the same, so a rebuilt equal list keeps its identity. */
export function useSameList<T>(list: T[]): T[] {
  const kept = useRef(list);
  const prev = kept.current;
  if (prev !== list && (prev.length !== list.length || prev.some((v, i) => v !== list[i]))) kept.current = list;
  return kept.current;
}

/** A ref that is true while the component is mounted: answers that come after it went are dropped. */
export function useAlive(): { readonly current: boolean } {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
