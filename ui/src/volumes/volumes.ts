// Pure rules of the volumes view: the usage colour and the texts of a card.
import type { VolumeInfoResponse } from '../bridge/types';

export const VOLUME_POLL_MS = 5000;

/** Red when critical, amber when low or more than 80 % used, green otherwise. */
export function usageColor(v: Pick<VolumeInfoResponse, 'isCritical' | 'isLow' | 'usagePercent'>): string {
  if (v.isCritical) return '#ef4444';
  if (v.isLow || v.usagePercent > 80) return '#f59e0b';
  return '#22c55e';
}

/** Classes of a card: dimmed when unmounted, tinted when critical or else low. */
export function volumeCardClass(v: Pick<VolumeInfoResponse, 'isMounted' | 'isCritical' | 'isLow'>): string {
  const classes = ['volume-card'];
  if (!v.isMounted) classes.push('unmounted');
  if (v.isCritical) classes.push('critical');
  else if (v.isLow) classes.push('low');
  return classes.join(' ');
}

/** The type line: device class, file system when known, and the unmounted mark. */
export function volumeTypeLine(v: Pick<VolumeInfoResponse, 'deviceType' | 'fileSystem' | 'isMounted'>, unmounted: string): string {
  let line = v.deviceType;
  if (v.fileSystem) line += ` · ${v.fileSystem}`;
  if (!v.isMounted) line += ` · ${unmounted}`;
  return line;
}

/** The usage written as a whole percentage (60.4 gives 60, 99.6 gives 100). */
export function usageWhole(percent: number): number {
  return Number.isFinite(percent) ? Math.round(percent) : 0;
}

/** Dispatches the quick-copy request that makes the jobs view open its dialog on this source. */
export function requestQuickCopy(mountPoint: string): void {
  window.dispatchEvent(new CustomEvent('korvel-quick-copy', { detail: { mountPoint } }));
}
