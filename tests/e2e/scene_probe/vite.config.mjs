// Test-only build of probe.ts as one script for WebDriver to inject.
import { fileURLToPath } from 'node:url';

export default {
  logLevel: 'warn',
  build: {
    outDir: process.env.QUELP_PROBE_OUT,
    emptyOutDir: true,
    target: 'safari16',
    minify: false,
    lib: {
      entry: fileURLToPath(new URL('./probe.ts', import.meta.url)),
      formats: ['iife'],
      name: 'quelpSceneProbe',
      fileName: () => 'probe.js',
    },
  },
};
