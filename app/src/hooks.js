// The launcher's shell may open the page by its file name: "/index.html" is the one route too.
/** @type {import('@sveltejs/kit').Reroute} */
export function reroute({ url }) {
  if (url.pathname === '/index.html') return '/';
}
