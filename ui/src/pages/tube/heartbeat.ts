// Keeps the back end's hang watchdog fed while the screen page's script runs.
import { inShell, invoke } from '../../shell';

export const HEARTBEAT_MS = 1000;

/** Beats at once and then every second, ignoring failures; returns the stop. */
export function startHeartbeat(send: () => Promise<unknown> = () => invoke('screen_heartbeat')): () => void {
  if (!inShell) return () => {};
  const beat = () => void send().catch(() => {});
  beat();
  const timer = setInterval(beat, HEARTBEAT_MS);
  return () => clearInterval(timer);
}
