// The page's one door to the native side: the script library that the launcher's shell
// injects as `window.__KEST__` before the page runs. Everything else reaches it through here,
// so page tests can install a fake in its place.

export type ResizeDirection =
  | 'North'
  | 'South'
  | 'East'
  | 'West'
  | 'NorthEast'
  | 'NorthWest'
  | 'SouthEast'
  | 'SouthWest';

export interface ShellWindow {
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  close(): Promise<unknown>;
  startDragging(): Promise<unknown>;
  startResizeDragging(direction: ResizeDirection): Promise<unknown>;
}

export interface Shell {
  /** Resolves with the command's JSON result; rejects with the native error text (a string). */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Resolves with the operation that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  window: ShellWindow;
}

declare global {
  interface Window {
    __KEST__?: Shell;
  }
}

/** The injected library, looked up at each use. */
export function shell(): Shell {
  const injected = window.__KEST__;
  if (!injected) throw 'the launcher shell is not available';
  return injected;
}

/** Window operations of the window that shows the page. */
export function currentWindow(): ShellWindow {
  return shell().window;
}
