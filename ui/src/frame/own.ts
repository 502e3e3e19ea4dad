// Tables looked up by a name that came from outside the page (a stem kind, a
// phase, a window label, a pack's language): a plain `table[name]` answers the
// members every object inherits, so "constructor" would name a function.

/** The table's own entry for `key`, or undefined; never an inherited member. */
export function own<T>(table: Readonly<Record<string, T>>, key: PropertyKey): T | undefined {
  return Object.hasOwn(table, key) ? table[key as string] : undefined;
}
