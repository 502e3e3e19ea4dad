// What the shell told this page of the machine's GPU, and whether the screen's
// GPU passes can run here at all.
import { pageSettings } from '../shell';
import { gpuContext, type GpuFacts } from './scene/renderer';

function read(value: unknown): GpuFacts {
  if (typeof value !== 'object' || value === null) return {};
  const v = value as Record<string, unknown>;
  return {
    renderNode: typeof v.renderNode === 'boolean' ? v.renderNode : undefined,
    softwareGl: typeof v.softwareGl === 'boolean' ? v.softwareGl : undefined,
    allowSoftwareGl: v.allowSoftwareGl === true,
  };
}

export const shellGpu: GpuFacts = read(pageSettings.gpu);

/** Makes the renderer's context on a scratch canvas and lets it go again at once. */
export function gpuUsable(facts: GpuFacts = shellGpu): boolean {
  try {
    const { gl } = gpuContext(document.createElement('canvas'), facts);
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return true;
  } catch {
    return false;
  }
}
