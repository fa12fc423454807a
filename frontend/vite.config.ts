import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The application icon is drawn once, in assets/icons, for the window and the page alike; the
// page gets its own copy so that dist/ is the whole page.
const appIconPath = fileURLToPath(new URL('../assets/icons/appicon.png', import.meta.url));

function appIcon(): Plugin {
  return {
    name: 'zentrill-appicon',
    apply: 'build',
    generateBundle() {
      if (!existsSync(appIconPath)) {
        this.warn(`${appIconPath} is missing; the page will show no icon`);
        return;
      }
      this.emitFile({ type: 'asset', fileName: 'appicon.png', source: readFileSync(appIconPath) });
    },
  };
}

// The shell serves the page under a custom URI scheme. Module scripts and crossorigin
// stylesheets are CORS requests there, so the built page uses a plain deferred script instead.
function classicScript(): Plugin {
  return {
    name: 'zentrill-classic-script',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        return html.replace(/<script type="module" crossorigin /g, '<script defer ').replace(/ crossorigin(?=[ >])/g, '');
      },
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [preact(), appIcon(), classicScript()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fixed names: the program embeds these files, nothing caches them.
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    target: 'es2020',
    rollupOptions: {
      output: {
        format: 'iife',
        entryFileNames: 'index.js',
        assetFileNames: '[name][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
