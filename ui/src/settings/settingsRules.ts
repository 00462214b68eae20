// The pure rules of the settings view and its system log panel: clamping of
// the number fields, the volume slider, the cloud provider switch, the error
// log's filter record and the value texts of its table.
import type { AppSettings, CloudProvider, HashAlgorithmName } from '../bridge/types';
import { DEFAULT_HASH_ALGORITHMS } from '../jobs/offloadSetup';

export const IO_BOUNDS = { maxConcurrent: [1, 32], bufferSizeMb: [1, 64] } as const;

/** A typed number kept within its bounds; an emptied or unreadable field gives the lower bound. */
export function clampField(text: string, [low, high]: readonly [number, number]): number {
  const n = Math.round(Number(text));
  if (text.trim() === '' || !Number.isFinite(n)) return low;
  return Math.min(high, Math.max(low, n));
}

/** The algorithms shown as chosen: the stored list, or XXH64 and SHA256 when it is missing or empty. */
export function chosenAlgorithms(list: readonly HashAlgorithmName[] | null | undefined): HashAlgorithmName[] {
  return Array.isArray(list) && list.length > 0 ? [...list] : [...DEFAULT_HASH_ALGORITHMS];
}

/** The slider shows the stored fraction as a whole percentage. */
export function volumePercent(volume: number): number {
  return Math.round((Number.isFinite(volume) ? volume : 0) * 100);
}

export function volumeFromSlider(value: number): number {
  return Math.min(100, Math.max(0, value)) / 100;
}

/** A provider of the new type with every field empty (the root of WebDAV is "/"). */
export function emptyProvider(type: CloudProvider['type']): CloudProvider {
  return type === 's3'
    ? { type: 's3', endpoint: '', region: '', bucket: '', accessKey: '', secretKey: '' }
    : { type: 'webdav', endpoint: '', username: '', password: '', root: '/' };
}

export const DEVICE_KEYS = ['hdd', 'ssd', 'raid', 'network'] as const satisfies readonly (keyof AppSettings['ioScheduling'])[];

export const CLEAR_LOG_DAYS: readonly number[] = [7, 14, 30, 60, 90];

export const SEVERITIES = ['critical', 'error', 'warning', 'info'] as const;
export const CATEGORIES = ['COPY', 'HASH', 'DB', 'CONFIG', 'IO', 'MHL', 'NETWORK', 'SYSTEM'] as const;

export const SEVERITY_COLOURS: Readonly<Record<string, string>> = {
  critical: '#ef4444',
  error: '#f97316',
  warning: '#eab308',
  info: '#3b82f6',
};

export interface ErrorLogFilter {
  limit: number;
  severity?: string;
  category?: string;
  resolved?: boolean;
}

/** The filter record of the panel: always the newest 200, each filter only when chosen. */
export function errorLogFilter(severity: string, category: string, resolved: string): ErrorLogFilter {
  const filter: ErrorLogFilter = { limit: 200 };
  if (severity !== '') filter.severity = severity;
  if (category !== '') filter.category = category;
  if (resolved === 'true') filter.resolved = true;
  else if (resolved === 'false') filter.resolved = false;
  return filter;
}

export const MESSAGE_LIMIT = 120;

/** The first 120 characters and "..." when the message is longer. */
export function shortMessage(message: string): string {
  return message.length > MESSAGE_LIMIT ? `${message.slice(0, MESSAGE_LIMIT)}...` : message;
}

/**
 * A stored database time ("YYYY-MM-DD HH:MM:SS", UTC) as a moment. Browsers
 * read that form as local time, so it is taken apart here and read as UTC.
 */
export function parseUtcTimestamp(stored: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:Z|\+00:00)?$/.exec(stored.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s] = m.map(Number);
  const date = new Date(Date.UTC(y, mo - 1, d, h, mi, s));
  return date.getUTCMonth() === mo - 1 && date.getUTCDate() === d ? date : null;
}

/** The stored UTC time in local time, in the system's date-and-time form; unreadable text as stored. */
export function localTime(stored: string, locale?: string, timeZone?: string): string {
  const date = parseUtcTimestamp(stored);
  if (!date) return stored;
  return date.toLocaleString(locale, timeZone ? { timeZone } : undefined);
}

/**
 * Whether a "To" address names more than one recipient (separated by a comma or a
 * semicolon outside a quoted display name): the mail goes to exactly one address.
 */
export function severalRecipients(address: string): boolean {
  let quoted = false;
  let angle = false;
  for (const c of address) {
    if (c === '"') quoted = !quoted;
    else if (!quoted && c === '<') angle = true;
    else if (!quoted && c === '>') angle = false;
    else if (!quoted && !angle && (c === ',' || c === ';')) return true;
  }
  return false;
}
