// The pure rules of the presets view: the empty preset, opening a preset for
// editing or duplication, and the editor's destination list.
import type { WorkflowPreset } from '../bridge/types';
import { addDestination, DEFAULT_HASH_ALGORITHMS, PROXY_CRF } from '../jobs/offloadSetup';

export const BUFFER_CHOICES: readonly { value: number; label: string }[] = [
  { value: 1048576, label: '1 MB' },
  { value: 2097152, label: '2 MB' },
  { value: 4194304, label: '4 MB' },
  { value: 8388608, label: '8 MB' },
  { value: 16777216, label: '16 MB' },
];

export const RETRY_CHOICES: readonly number[] = [0, 1, 2, 3, 5];

export function emptyPreset(): WorkflowPreset {
  return {
    id: '',
    name: '',
    description: '',
    hashAlgorithms: [...DEFAULT_HASH_ALGORITHMS],
    generateProxies: false,
    proxyConfig: { format: 'H264', width: 1920, burnTimecode: true, crf: PROXY_CRF },
    autoExportReport: false,
    sourceVerify: true,
    postVerify: true,
    generateMhl: true,
    bufferSize: 4194304,
    maxRetries: 3,
    cascade: false,
    defaultDestPaths: [],
    createdAt: '',
    updatedAt: '',
  };
}

/** Appends folders that the list does not hold yet (a preset never names a destination twice). */
export function withDestinations(list: readonly string[], added: readonly string[]): string[] {
  return added.reduce<string[]>((acc, path) => addDestination(acc, path), [...list]);
}

/** The empty preset overlaid with every field the preset has; a missing proxy record stays the empty one's. */
export function forEditing(preset: Partial<WorkflowPreset>): WorkflowPreset {
  const base = emptyPreset();
  const present = Object.fromEntries(Object.entries(preset).filter(([, v]) => v !== undefined && v !== null));
  const merged = { ...base, ...present } as WorkflowPreset;
  if (!preset.proxyConfig) merged.proxyConfig = base.proxyConfig;
  // A destination listed twice in a stored preset is shown (and saved) once.
  merged.defaultDestPaths = withDestinations([], Array.isArray(merged.defaultDestPaths) ? merged.defaultDestPaths : []);
  return merged;
}

/** A new preset made from an existing one: no id or times, the name with " (Copy)". */
export function forDuplicate(preset: Partial<WorkflowPreset>): WorkflowPreset {
  const copy = forEditing(preset);
  return { ...copy, id: '', createdAt: '', updatedAt: '', name: `${copy.name} (Copy)` };
}

export function isNameMissing(name: string): boolean {
  return name.trim() === '';
}
