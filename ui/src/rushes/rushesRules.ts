// The value texts and badges of the rushes-log view.
import type { RushesLogEntry } from '../bridge/types';
import { baseName, lastTwoSegments } from '../format';

const SIZE_UNITS: readonly [number, string][] = [
  [2 ** 40, 'TB'],
  [2 ** 30, 'GB'],
  [2 ** 20, 'MB'],
  [2 ** 10, 'KB'],
];

/** One decimal, kept even when it is zero (1024 bytes give "1.0 KB"); below 1024 the byte count. */
export function rushesSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  for (const [unit, name] of SIZE_UNITS) if (n >= unit) return `${(n / unit).toFixed(1)} ${name}`;
  return `${Math.round(n)} B`;
}

/** "{h}h {m}m" from an hour on, "{m}m {s}s" from a minute on, else "{s}s", from the nearest whole second. */
export function rushesDuration(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds) : 0;
  if (whole >= 3600) return `${Math.floor(whole / 3600)}h ${Math.floor((whole % 3600) / 60)}m`;
  if (whole >= 60) return `${Math.floor(whole / 60)}m ${whole % 60}s`;
  return `${whole}s`;
}

export function rushesSpeed(mbps: number): string {
  return `${(Number.isFinite(mbps) ? mbps : 0).toFixed(1)} MB/s`;
}

export function backupStatusClass(status: string): string {
  switch (status) {
    case 'Verified':
      return 'rushes-status-badge rushes-status-verified';
    case 'Partial':
      return 'rushes-status-badge rushes-status-partial';
    case 'Failed':
      return 'rushes-status-badge rushes-status-failed';
    default:
      return 'rushes-status-badge rushes-status-pending';
  }
}

export type ProxyKind = 'generated' | 'partial' | 'none';

export function proxyKind(status: string): ProxyKind {
  return status === 'Generated' ? 'generated' : status === 'Partial' ? 'partial' : 'none';
}

/**
 * The destination roots as short names: each root's last folder, or where two
 * roots share that name (two drives both called NIGHTFALL) its last two
 * folders, or else its whole path, so no two destinations read the same.
 */
export function destinationNames(paths: readonly string[]): string {
  const unique = (names: string[]) => new Set(names).size === names.length;
  const short = paths.map(baseName);
  if (unique(short)) return short.join(', ');
  const two = paths.map((p, i) => (short.filter((s) => s === short[i]).length > 1 ? lastTwoSegments(p) : short[i]));
  if (unique(two)) return two.join(', ');
  return paths.join(', ');
}

/** The brand, and the model after a blank when there is one. */
export function cameraText(entry: Pick<RushesLogEntry, 'cameraBrand' | 'cameraModel'>): string {
  return entry.cameraModel ? `${entry.cameraBrand} ${entry.cameraModel}` : entry.cameraBrand;
}

/** Today's date in UTC, the calendar of the stored job times. */
export function todayUtc(now: Date = new Date()): string {
  return now.toISOString().slice(0, 10);
}

export type RushesFormat = 'csv' | 'tsv' | 'xlsx' | 'pdf';

/** The save dialog's filter name of a format. */
export function filterName(format: RushesFormat): string {
  return format === 'xlsx' ? 'Excel' : format === 'pdf' ? 'PDF' : format.toUpperCase();
}

export function defaultRushesName(date: string, format: RushesFormat): string {
  return `rushes-log-${date}.${format}`;
}
