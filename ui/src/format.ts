// The interface's own formatters of sizes, speeds and durations, and the path
// functions that the jobs view, the new-offload dialog and the volumes view share.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** One decimal at most, without a trailing ".0". */
function oneDecimal(value: number): string {
  const rounded = Math.round(value * 10) / 10;
  return Number.isInteger(rounded) ? String(rounded) : rounded.toFixed(1);
}

/** 1536 gives "1.5 KB", 1048576 gives "1 MB"; a missing or non-positive count gives "0 B". */
export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const index = Math.min(4, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  return `${oneDecimal(bytes / 1024 ** index)} ${UNITS[index]}`;
}

/** Bytes per second, for example "120 MB/s". */
export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  if (typeof bytesPerSecond !== 'number' || !Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return '0 B/s';
  return `${formatBytes(bytesPerSecond)}/s`;
}

/** "< 1s", "45s" or "2m 5s"; there is no hour unit (an hour and a half is "90m 0s"). */
export function formatDuration(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '0s';
  if (seconds > 0 && seconds < 1) return '< 1s';
  const whole = Math.max(1, Math.round(seconds));
  if (whole < 60) return `${whole}s`;
  return `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

function pieces(path: string): string[] {
  return path.split(/[/\\]+/).filter((p) => p !== '');
}

/** The last non-empty component of a path, or the path itself when it has none. */
export function baseName(path: string): string {
  const parts = pieces(path);
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

/** The last two non-empty components joined with "/", or the path itself when it has none. */
export function lastTwoSegments(path: string): string {
  const parts = pieces(path);
  return parts.length > 0 ? parts.slice(-2).join('/') : path;
}

/**
 * The form in which two paths are compared: "/" separators and no trailing
 * slashes. Letter case is kept: Linux file systems are case-sensitive, so
 * "/media/u/RAID" and "/media/u/raid" are two different drives.
 */
export function normalizePath(path: string): string {
  return path.replace(/\\/g, '/').replace(/\/+$/, '');
}

/** Whether two paths name the same folder once normalised. */
export function samePath(a: string, b: string): boolean {
  return normalizePath(a) === normalizePath(b);
}

/** Whether a path lies on a mount point (or is the mount point itself). */
export function isPathUnder(path: string, mountPoint: string): boolean {
  const p = normalizePath(path);
  const m = normalizePath(mountPoint);
  if (p === '' || m === '') return false;
  return p === m || p.startsWith(`${m}/`);
}
