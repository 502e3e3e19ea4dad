// The maker's name, domain, contact and pages shown by the About window: values
// fixed when the program is built (see the README).
export interface Maker {
  author: string;
  domain: string;
  email: string;
  /** Addresses a plain browser opens itself; inside the program the back end opens them. */
  site: string;
  privacy: { pl: string; en: string };
  terms: { pl: string; en: string };
}

declare const __QUELP_MAKER__: Maker;

export const MAKER: Maker = __QUELP_MAKER__;
