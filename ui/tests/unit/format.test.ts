import { describe, expect, it } from 'vitest';
import {
  baseName,
  formatBytes,
  formatDuration,
  formatSpeed,
  isPathUnder,
  lastTwoSegments,
  normalizePath,
  samePath,
} from '../../src/format';
import { dictionaries } from '../../src/i18n';
import { statusBadgeClass, statusColor, statusLabel, isActivePhase, isTerminalPhase, phaseInfo } from '../../src/jobs/status';
import { usageColor, usageWhole, volumeCardClass, volumeTypeLine } from '../../src/volumes/volumes';

const { en, zh } = dictionaries;

describe('formatters', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [0.5, '0.5 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [1.25 * 1024 ** 3, '1.3 GB'],
    [5 * 1024 ** 5, '5120 TB'],
  ])('formatBytes(%s) is %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it('formatBytes and formatSpeed take a missing value as nothing', () => {
    expect(formatBytes(undefined)).toBe('0 B');
    expect(formatSpeed(null)).toBe('0 B/s');
    expect(formatSpeed(0)).toBe('0 B/s');
    expect(formatSpeed(125 * 1048576)).toBe('125 MB/s');
  });

  it.each([
    [-1, '0s'],
    [0, '1s'],
    [0.4, '< 1s'],
    [1.4, '1s'],
    [45, '45s'],
    [59.6, '1m 0s'],
    [125.4, '2m 5s'],
    [3725, '62m 5s'],
    [5400, '90m 0s'],
  ])('formatDuration(%s) is %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it('takes path components apart at runs of either slash', () => {
    expect(baseName('/media/u/A001//')).toBe('A001');
    expect(baseName('C:\\cards\\A001')).toBe('A001');
    expect(baseName('///')).toBe('///');
    expect(baseName('')).toBe('');
    expect(lastTwoSegments('/media/u/RAID/Day_03/clip.mov')).toBe('Day_03/clip.mov');
    expect(lastTwoSegments('/clip.mov')).toBe('clip.mov');
    expect(lastTwoSegments('/')).toBe('/');
  });
});

describe('path comparison', () => {
  it('keeps letter case: Linux drives that differ only in case are different', () => {
    expect(normalizePath('/media/u/RAID/')).toBe('/media/u/RAID');
    expect(normalizePath('\\\\nas\\share\\')).toBe('//nas/share');
    expect(samePath('/media/u/RAID', '/media/u/RAID/')).toBe(true);
    expect(samePath('/media/u/RAID', '/media/u/raid')).toBe(false);
  });

  it.each([
    ['/media/u/RAID/Day_03', '/media/u/RAID', true],
    ['/media/u/RAID', '/media/u/RAID/', true],
    ['/media/u/raid/Day_03', '/media/u/RAID', false],
    ['/media/u/RAID_B/Day_03', '/media/u/RAID', false],
    ['', '/media/u/RAID', false],
    ['/media/u/RAID', '', false],
  ])('isPathUnder(%s, %s) is %s', (path, mount, under) => {
    expect(isPathUnder(path, mount)).toBe(under);
  });
});

describe('job statuses and phases', () => {
  it.each([
    ['completed', 'COMPLETED', '#22c55e', 'status-badge status-badge--completed'],
    ['completed_with_errors', 'COMPLETED WITH ERRORS', '#ef4444', 'status-badge status-badge--failed'],
    ['copying', 'COPYING', '#3b82f6', 'status-badge status-badge--active'],
    ['paused', 'PAUSED', '#f59e0b', 'status-badge status-badge--paused'],
    ['terminated', 'TERMINATED', '#dc2626', 'status-badge status-badge--terminated'],
    ['skipped', 'Skipped', '#a3a3a3', 'status-badge status-badge--completed'],
    ['conflict', 'Conflicts', '#f97316', 'status-badge status-badge--pending'],
    ['archived', 'ARCHIVED', '#71717a', 'status-badge'],
    ['constructor', 'CONSTRUCTOR', '#71717a', 'status-badge'],
  ])('%s reads %s', (status, label, color, badge) => {
    expect(statusLabel(status, en)).toBe(label);
    expect(statusColor(status)).toBe(color);
    expect(statusBadgeClass(status)).toBe(badge);
  });

  it('labels phases from the dictionary except the two fixed English words', () => {
    expect(phaseInfo('SourceVerify', en)).toEqual({ label: 'Hashing Source', color: '#9c27b0' });
    expect(phaseInfo('SourceVerify', zh).label).toBe('源哈希计算');
    expect(phaseInfo('Transcoding', zh)).toEqual({ label: 'Transcoding', color: '#e91e63' });
    expect(phaseInfo('CloudSync', zh).label).toBe('Syncing');
    expect(phaseInfo('Terminated', en)).toEqual({ label: 'TERMINATED', color: '#dc2626' });
    expect(phaseInfo('Mystery', en)).toEqual({ label: 'Mystery', color: '#3b82f6' });
    expect(['Complete', 'Failed', 'Terminated'].every(isTerminalPhase)).toBe(true);
    expect(['PreFlight', 'Copying', 'Transcoding', 'CloudSync'].every(isActivePhase)).toBe(true);
  });
});

describe('volume cards', () => {
  const v = { isCritical: false, isLow: false, usagePercent: 40, isMounted: true };
  it('colours usage red when critical, amber when low or above 80 %, green otherwise', () => {
    expect(usageColor(v)).toBe('#22c55e');
    expect(usageColor({ ...v, usagePercent: 85 })).toBe('#f59e0b');
    expect(usageColor({ ...v, usagePercent: 80 })).toBe('#22c55e');
    expect(usageColor({ ...v, isLow: true })).toBe('#f59e0b');
    expect(usageColor({ ...v, isLow: true, isCritical: true, usagePercent: 99 })).toBe('#ef4444');
  });

  it('sets the state classes and the type line', () => {
    expect(volumeCardClass(v)).toBe('volume-card');
    expect(volumeCardClass({ ...v, isMounted: false, isLow: true, isCritical: true })).toBe('volume-card unmounted critical');
    expect(volumeCardClass({ ...v, isLow: true })).toBe('volume-card low');
    expect(volumeTypeLine({ deviceType: 'SSD', fileSystem: 'exfat', isMounted: true }, 'Unmounted')).toBe('SSD · exfat');
    expect(volumeTypeLine({ deviceType: 'HDD', fileSystem: null, isMounted: false }, 'Unmounted')).toBe('HDD · Unmounted');
    expect(volumeTypeLine({ deviceType: 'RAID', fileSystem: '', isMounted: true }, 'Unmounted')).toBe('RAID');
    expect([usageWhole(60.4), usageWhole(99.6), usageWhole(Number.NaN)]).toEqual([60, 100, 0]);
  });
});
