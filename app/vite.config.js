import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

// The Windows-98 stylesheet ships a media query written "(not(hover))", which the CSS
// minifier refuses; "not all and (hover)" is the same query in the form it accepts.
const win98MediaQuery = {
  name: 'win98-media-query',
  enforce: 'pre',
  transform(code, id) {
    if (!/[\\/]98\.css[\\/]dist[\\/]98\.css$/.test(id.split('?')[0])) return null;
    return { code: code.replaceAll('@media (not(hover))', '@media not all and (hover)'), map: null };
  },
};

export default defineConfig({
  plugins: [win98MediaQuery, sveltekit()],
  build: {
    // Keep the stylesheet's fonts as files of their own instead of inlining them.
    assetsInlineLimit: 0,
    // No report of slow plugin hooks in the build's output.
    rolldownOptions: { checks: { pluginTimings: false } },
  },
});
