// The frame's logging: lines go to the back end's log ("plugin:log|log"); outside
// the shell, or when that call fails, to the page console. Never throws.
import { inShell, invoke } from '../shell';

export type Level = 'info' | 'warn' | 'error';

const LEVELS: Record<Level, number> = { info: 3, warn: 4, error: 5 };

/** "name@file:line:col" of the function that called `log`. */
export function callerLocation(stack: string | undefined, depth = 1): string {
  const lines = (stack ?? '').split('\n').map((l) => l.trim()).filter(Boolean);
  const line = lines[depth] ?? lines[lines.length - 1] ?? '';
  const m = /^(.*?)@(.*):(\d+):(\d+)$/.exec(line) ?? /^()(.*):(\d+):(\d+)$/.exec(line);
  if (!m) return '<anonymous>';
  const name = m[1] || '<anonymous>';
  return `${name}@${m[2]}:${m[3]}:${m[4]}`;
}

function toConsole(level: Level, text: string) {
  if (level === 'info') console.log(text);
  else if (level === 'warn') console.warn(text);
  else console.error(text);
}

export function log(level: Level, text: string): void {
  try {
    if (!inShell) {
      toConsole(level, text);
      return;
    }
    const location = callerLocation(new Error().stack);
    invoke('plugin:log|log', { level: LEVELS[level] ?? 3, message: text, location }).catch(() =>
      toConsole(level, text),
    );
  } catch {
    try {
      toConsole(level, text);
    } catch {
      /* nothing left to try */
    }
  }
}
