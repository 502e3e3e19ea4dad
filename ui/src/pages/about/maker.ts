// The maker's name, domain, contact and pages shown by the About window: build
// settings, handed to the front-end build by CMake (defaults in the README). The
// fallbacks are those defaults, for a front end built on its own.
export interface Maker {
  author: string;
  domain: string;
  email: string;
  /** Addresses a plain browser opens itself; inside the program the back end opens them. */
  site: string;
  privacy: { pl: string; en: string };
  terms: { pl: string; en: string };
}

const env = import.meta.env as Record<string, string | undefined>;
const setting = (name: string, fallback: string) => env[`VITE_QUELP_${name}`] || fallback;

export const MAKER: Maker = Object.freeze({
  author: setting('AUTHOR', 'Norvane'),
  domain: setting('MAKER_DOMAIN', 'norvane.dev'),
  email: setting('CONTACT_EMAIL', 'kontakt@norvane.dev'),
  site: setting('SITE_URL', 'https://norvane.dev/'),
  privacy: {
    pl: setting('PRIVACY_URL_PL', 'https://norvane.dev/quelp/prywatnosc'),
    en: setting('PRIVACY_URL_EN', 'https://norvane.dev/en/quelp/privacy'),
  },
  terms: {
    pl: setting('TERMS_URL_PL', 'https://norvane.dev/quelp/warunki'),
    en: setting('TERMS_URL_EN', 'https://norvane.dev/en/quelp/terms'),
  },
});
