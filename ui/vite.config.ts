import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The window shell serves the built interface from its own scheme at the root
// ("/"), so the bundle uses absolute paths and everything stays local.
// A build from CMake names its own output folder (--outDir) in the build tree
// and its cache folder here, so nothing is written into the source folder.
export default defineConfig({
  base: '/',
  cacheDir: process.env.KORVEL_UI_CACHE ?? 'node_modules/.vite',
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
