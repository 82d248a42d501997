import { defineConfig } from 'vitest/config';

// The built page in Chromium. Each file starts its own browser and server; two at a time
// keep a 2-core machine responsive.
export default defineConfig({
  test: {
    include: ['tests/page/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    maxWorkers: 2,
  },
});
