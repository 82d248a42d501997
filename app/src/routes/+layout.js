// The page runs only inside the launcher's web view: no server rendering, nothing prerendered.
export const ssr = false;
export const prerender = false;
