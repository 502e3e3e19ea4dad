// The skin commands as the options window uses them.
import { inShell, invoke } from '../shell';
import { log } from '../frame/log';
import type { Skin } from './apply';

export const SKIN_CHANGED = 'skin:changed';
export const SKIN_LISTED = 'skin:listed';

export interface SkinInfo {
  id: string;
  name: string;
  author: string;
  builtin: boolean;
}

export async function listSkins(): Promise<SkinInfo[]> {
  if (!inShell) return [];
  try {
    return await invoke<SkinInfo[]>('skin_list');
  } catch (e) {
    log('warn', `nie mogę odczytać listy skórek: ${e}`);
    return [];
  }
}

export async function setSkin(id: string): Promise<Skin | null> {
  if (!inShell) return null;
  try {
    return await invoke<Skin>('skin_set', { id });
  } catch (e) {
    log('error', `nie mogę ustawić skórki: ${e}`);
    return null;
  }
}

export function installSkin(path: string): Promise<SkinInfo> {
  return invoke<SkinInfo>('skin_install', { path });
}

export function removeSkin(id: string): Promise<void> {
  return invoke<void>('skin_remove', { id });
}

export async function openSkinFolder(): Promise<void> {
  if (!inShell) return;
  try {
    await invoke('skin_folder');
  } catch (e) {
    log('error', `nie mogę otworzyć katalogu skórek: ${e}`);
  }
}
