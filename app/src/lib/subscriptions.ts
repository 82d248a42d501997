// The page's event subscriptions, made one after another at mount and ended at its destroy,
// also when the destroy comes before the subscriptions have all been made.

/**
 * Runs `subscribe` (which awaits its subscriptions one by one, handing each ending operation to
 * `keep`) and returns the teardown that ends them all. An ending operation that arrives after the
 * teardown ran is called at once; `keep` then answers false, so that `subscribe` stops there.
 */
export function subscribeAll(
  subscribe: (keep: (end: () => unknown) => boolean) => Promise<void>,
): () => void {
  let ended = false;
  const ends: (() => unknown)[] = [];
  const end = (stop: () => unknown) => {
    // A failed unsubscribe is not shown anywhere.
    Promise.resolve()
      .then(stop)
      .catch(() => {});
  };
  const keep = (stop: () => unknown) => {
    if (ended) end(stop);
    else ends.push(stop);
    return !ended;
  };
  subscribe(keep).catch(() => {});
  return () => {
    ended = true;
    for (const stop of ends.splice(0)) end(stop);
  };
}
