import { defineConfig } from 'vitest/config';

// Pure modules of the page, in Node.
export default defineConfig({
  test: { include: ['tests/unit/**/*.test.ts'], environment: 'node' },
});
