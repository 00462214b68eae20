// The pure rules behind the new-offload dialog and its start flow: destination
// lists, presets, hash algorithms, speed order, conflict resolutions and the
// request that `start_offload` receives.
import type {
  ConflictAction,
  ConflictResolution,
  FileConflict,
  HashAlgorithmName,
  ProxyConfig,
  StartOffloadRequest,
} from '../bridge/types';
import type { Locale } from '../i18n';
import { isPathUnder, samePath } from '../format';

export const HASH_ALGORITHMS: readonly HashAlgorithmName[] = ['XXH64', 'XXH3', 'XXH128', 'SHA256', 'MD5'];
export const DEFAULT_HASH_ALGORITHMS: readonly HashAlgorithmName[] = ['XXH64', 'SHA256'];

export const PROXY_FORMATS: readonly { value: ProxyConfig['format']; label: string }[] = [
  { value: 'H264', label: 'H.264 (MP4)' },
  { value: 'ProResProxy', label: 'ProRes Proxy (MOV)' },
];

export const PROXY_WIDTHS: readonly { value: number; label: string }[] = [
  { value: 1920, label: '1920 (1080p)' },
  { value: 1280, label: '1280 (720p)' },
  { value: 960, label: '960 (540p)' },
];

/** The proxies' quality setting; the dialog offers no choice of it. */
export const PROXY_CRF = 24;

export function isHashAlgorithm(name: unknown): name is HashAlgorithmName {
  return typeof name === 'string' && (HASH_ALGORITHMS as readonly string[]).includes(name);
}

/** Ticking appends; unticking removes, except that the last remaining algorithm stays. */
export function toggleAlgorithm(selected: readonly HashAlgorithmName[], algorithm: HashAlgorithmName): HashAlgorithmName[] {
  if (!selected.includes(algorithm)) return [...selected, algorithm];
  if (selected.length <= 1) return [...selected];
  return selected.filter((a) => a !== algorithm);
}

/** "Offload" (or "拷贝") and the month, day, hour and minute of the moment, two digits each. */
export function defaultJobName(locale: Locale, now: Date): string {
  const stamp = new Intl.DateTimeFormat(locale === 'zh' ? 'zh-CN' : 'en-US', {
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  }).format(now);
  return `${locale === 'zh' ? '拷贝' : 'Offload'} ${stamp}`;
}

/** Appends a folder unless the list already holds it. */
export function addDestination(list: readonly string[], path: string): string[] {
  if (path === '' || list.some((d) => samePath(d, path))) return [...list];
  return [...list, path];
}

/** Swaps an entry with its neighbour above (-1) or below (+1). */
export function moveDestination(list: readonly string[], index: number, direction: -1 | 1): string[] {
  const other = index + direction;
  if (index < 0 || index >= list.length || other < 0 || other >= list.length) return [...list];
  const next = [...list];
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

/** Fastest first; destinations of equal speed keep their order. */
export function orderBySpeed(list: readonly string[], speeds: ReadonlyMap<string, number>): string[] {
  return [...list].sort((a, b) => (speeds.get(b) ?? 0) - (speeds.get(a) ?? 0));
}

/**
 * Splits a preset's default destinations into those on a mounted volume and the
 * others, in the preset's order. A folder the preset names twice (also as
 * "/x" and "/x/") is listed once.
 */
export function presetDestinations(
  defaults: readonly string[],
  mountPoints: readonly string[],
): { available: string[]; unavailable: string[] } {
  const available: string[] = [];
  const unavailable: string[] = [];
  for (const path of defaults) {
    if (typeof path !== 'string' || path === '') continue;
    if ([...available, ...unavailable].some((p) => samePath(p, path))) continue;
    if (mountPoints.some((m) => isPathUnder(path, m))) available.push(path);
    else unavailable.push(path);
  }
  return { available, unavailable };
}

/** The pairs [destination, required bytes] of the space check: every destination must hold the whole source. */
export function preflightPairs(destPaths: readonly string[], totalBytes: number): [string, number][] {
  return destPaths.map((p) => [p, totalBytes]);
}

export function conflictKey(c: Pick<FileConflict, 'relPath' | 'destPath'>): string {
  return `${c.relPath}::${c.destPath}`;
}

/** Every conflict starts as "skip". */
export function initialResolutions(conflicts: readonly FileConflict[]): Map<string, ConflictAction> {
  return new Map(conflicts.map((c) => [conflictKey(c), 'skip' as ConflictAction]));
}

export function resolveAll(conflicts: readonly FileConflict[], action: ConflictAction): Map<string, ConflictAction> {
  return new Map(conflicts.map((c) => [conflictKey(c), action]));
}

/** One resolution per conflict, in the order of the conflicts. */
export function resolutionList(
  conflicts: readonly FileConflict[],
  actions: ReadonlyMap<string, ConflictAction>,
): ConflictResolution[] {
  return conflicts.map((c) => ({ relPath: c.relPath, destPath: c.destPath, action: actions.get(conflictKey(c)) ?? 'skip' }));
}

export interface OffloadFields {
  name: string;
  sourcePath: string;
  destPaths: readonly string[];
  hashAlgorithms: readonly HashAlgorithmName[];
  sourceVerify: boolean;
  postVerify: boolean;
  generateMhl: boolean;
  cascade: boolean;
  generateProxies: boolean;
  proxyFormat: ProxyConfig['format'];
  proxyWidth: number;
  burnTimecode: boolean;
}

export function buildRequest(f: OffloadFields): StartOffloadRequest {
  return {
    name: f.name,
    sourcePath: f.sourcePath,
    destPaths: [...f.destPaths],
    hashAlgorithms: [...f.hashAlgorithms],
    sourceVerify: f.sourceVerify,
    postVerify: f.postVerify,
    generateMhl: f.generateMhl,
    cascade: f.cascade,
    generateProxies: f.generateProxies,
    proxyConfig: { format: f.proxyFormat, width: f.proxyWidth, burnTimecode: f.burnTimecode, crf: PROXY_CRF },
  };
}

export function canStart(sourcePath: string, destPaths: readonly string[]): boolean {
  return sourcePath !== '' && destPaths.length > 0;
}

export interface MarkedSegment {
  text: string;
  bold: boolean;
}

/**
 * Splits a dictionary text at its "<strong>" marks and fills its placeholders,
 * each value as plain text: a folder named "<b>x</b>" stays those characters.
 * Each placeholder is filled at its first occurrence only.
 */
export function markedSegments(template: string, values: Readonly<Record<string, string | number>>): MarkedSegment[] {
  const segments: MarkedSegment[] = [];
  const re = /<strong>([\s\S]*?)<\/strong>/g;
  let from = 0;
  for (let m = re.exec(template); m; m = re.exec(template)) {
    if (m.index > from) segments.push({ text: template.slice(from, m.index), bold: false });
    segments.push({ text: m[1], bold: true });
    from = m.index + m[0].length;
  }
  if (from < template.length) segments.push({ text: template.slice(from), bold: false });
  const pending = new Map(Object.entries(values).map(([k, v]) => [k, String(v)]));
  return segments.map((s) => {
    let out = '';
    let rest = s.text;
    for (;;) {
      const m = /\{(\w+)\}/.exec(rest);
      if (!m) break;
      const value = pending.get(m[1]);
      out += rest.slice(0, m.index) + (value ?? m[0]);
      if (value !== undefined) pending.delete(m[1]);
      rest = rest.slice(m.index + m[0].length);
    }
    return { text: out + rest, bold: s.bold };
  });
}
