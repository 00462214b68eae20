import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

const previewBackEnd = fileURLToPath(new URL('./src/bridge/preview.ts', import.meta.url));
const noPreviewBackEnd = fileURLToPath(new URL('./src/bridge/noPreview.ts', import.meta.url));

// The production bundle (the one the window shell embeds) leaves the preview
// back end and its sample data out: src/bridge/noPreview.ts stands in for
// src/bridge/preview.ts. The dev server, the unit tests and a build with
// "--mode preview" (the browser tests' bundle) keep it.
function withoutPreviewBackEnd(): Plugin {
  return {
    name: 'korvel-without-preview-back-end',
    enforce: 'pre',
    async resolveId(source, importer, options) {
      if (!/\/preview(\.ts)?$/.test(source)) return null;
      const resolved = await this.resolve(source, importer, { ...options, skipSelf: true });
      return resolved?.id === previewBackEnd ? noPreviewBackEnd : null;
    },
  };
}

// The window shell serves the built interface from its own scheme at the root
// ("/"), so the bundle uses absolute paths and everything stays local.
// A build from CMake names its own output folder (--outDir) in the build tree
// and its cache folder here, so nothing is written into the source folder.
export default defineConfig(({ command, mode }) => ({
  base: '/',
  cacheDir: process.env.KORVEL_UI_CACHE ?? 'node_modules/.vite',
  plugins: [react(), ...(command === 'build' && mode !== 'preview' ? [withoutPreviewBackEnd()] : [])],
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
}));
