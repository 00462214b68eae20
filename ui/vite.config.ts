import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The window shell serves the built interface from its own scheme at the root
// ("/"), so the bundle uses absolute paths and everything stays local.
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
