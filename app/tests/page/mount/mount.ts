// The launcher page mounted on its own, without the framework's router, so that a test can
// unmount it as the router would when the page goes: `window.__unmount()`.
import { mount, unmount } from 'svelte';
import LauncherPage from '../../../src/lib/components/LauncherPage.svelte';

const page = mount(LauncherPage, { target: document.body });
(window as unknown as { __unmount: () => Promise<void> }).__unmount = () => unmount(page);
