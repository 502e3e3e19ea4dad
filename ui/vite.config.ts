import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The maker's details of the About window: build settings, passed in by the
// build through the environment (defaults in the README).
const env = (name: string, fallback: string) => process.env[name] || fallback;
const maker = {
  author: env('QUELP_MAKER_AUTHOR', 'Norvane'),
  domain: env('QUELP_MAKER_DOMAIN', 'norvane.dev'),
  email: env('QUELP_MAKER_EMAIL', 'kontakt@norvane.dev'),
  site: env('QUELP_MAKER_SITE', 'https://norvane.dev/'),
  privacy: {
    pl: env('QUELP_MAKER_PRIVACY_PL', 'https://norvane.dev/quelp/prywatnosc'),
    en: env('QUELP_MAKER_PRIVACY_EN', 'https://norvane.dev/en/quelp/privacy'),
  },
  terms: {
    pl: env('QUELP_MAKER_TERMS_PL', 'https://norvane.dev/quelp/warunki'),
    en: env('QUELP_MAKER_TERMS_EN', 'https://norvane.dev/en/quelp/terms'),
  },
};

export default defineConfig({
  plugins: [svelte()],
  define: { __QUELP_MAKER__: JSON.stringify(maker) },
  base: '/',
  build: {
    outDir: process.env.QUELP_UI_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'safari16',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
