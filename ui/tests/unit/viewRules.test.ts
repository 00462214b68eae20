import { describe, expect, it } from 'vitest';
import { makeTickets } from '../../src/app/latest';
import { buildOptions, parseGeneration, secondsText } from '../../src/mhl/mhlRules';
import { emptyPreset, forDuplicate, forEditing, withDestinations } from '../../src/presets/presetRules';
import { fileStatusClass, formatForPath, jobStatusClass, planExport, presentHashColumns } from '../../src/reports/reportRules';
import { backupStatusClass, cameraText, destinationNames, proxyKind, rushesDuration, rushesSize, rushesSpeed, todayUtc } from '../../src/rushes/rushesRules';
import { chosenAlgorithms, clampField, emptyProvider, errorLogFilter, localTime, parseUtcTimestamp, shortMessage, volumeFromSlider, volumePercent } from '../../src/settings/settingsRules';
import type { TaskDetail } from '../../src/bridge/types';

describe('value texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1048576 * 1.25, '1.3 MB'],
    [1073741824, '1.0 GB'],
    [2 ** 40 * 3, '3.0 TB'],
  ])('rushes-log size of %d is %s', (bytes, text) => expect(rushesSize(bytes)).toBe(text));

  it.each([
    [3599.6, '1h 0m'],
    [59.4, '59s'],
    [125, '2m 5s'],
    [7325, '2h 2m'],
    [0, '0s'],
  ])('rushes-log duration of %d s is %s', (seconds, text) => expect(rushesDuration(seconds)).toBe(text));

  it.each([
    [0.004, '< 0.01s'],
    [0, '< 0.01s'],
    [0.5, '0.50s'],
    [12.34, '12.3s'],
  ])('verification time of %d s is %s', (seconds, text) => expect(secondsText(seconds)).toBe(text));

  it('shows speed, camera and badges as the log has them', () => {
    expect(rushesSpeed(171.06)).toBe('171.1 MB/s');
    expect(cameraText({ cameraBrand: 'ARRI', cameraModel: '' })).toBe('ARRI');
    expect(cameraText({ cameraBrand: 'Sony', cameraModel: 'FX6' })).toBe('Sony FX6');
    expect(['Verified', 'Partial', 'Failed', 'Pending', 'odd'].map(backupStatusClass)).toEqual([
      'rushes-status-badge rushes-status-verified',
      'rushes-status-badge rushes-status-partial',
      'rushes-status-badge rushes-status-failed',
      'rushes-status-badge rushes-status-pending',
      'rushes-status-badge rushes-status-pending',
    ]);
    expect(['Generated', 'Partial', 'None', ''].map(proxyKind)).toEqual(['generated', 'partial', 'none', 'none']);
    // Two drives of one name are told apart by the folder above them.
    expect(destinationNames(['/media/a/NIGHTFALL', '/media/b/RAID'])).toBe('NIGHTFALL, RAID');
    expect(destinationNames(['/media/a/NIGHTFALL', '/media/b/NIGHTFALL', '/media/c/RAID'])).toBe(
      'a/NIGHTFALL, b/NIGHTFALL, RAID',
    );
    expect(destinationNames(['/x/a/NIGHTFALL', '/y/a/NIGHTFALL'])).toBe('/x/a/NIGHTFALL, /y/a/NIGHTFALL');
    // Just before midnight in UTC+8 is still the previous UTC day.
    expect(todayUtc(new Date('2025-03-01T23:30:00Z'))).toBe('2025-03-01');
  });
});

describe('generation to verify', () => {
  it.each([
    ['3', 3],
    [' 12 ', 12],
    ['0', null],
    ['', null],
    ['  ', null],
    ['2.5', null],
    ['-1', null],
    ['1e3', null],
    ['abc', null],
    ['99999999999999999999', null],
  ])('"%s" is sent as %s', (text, sent) => expect(parseGeneration(text)).toBe(sent));

  it('sends the values of all three controls, disabled or not', () => {
    expect(buildOptions(true, true, '4')).toEqual({ chainOnly: true, verifyAllGenerations: true, generation: 4 });
  });
});

describe('preset editor records', () => {
  it('fills what a stored preset lacks from the empty preset', () => {
    const edited = forEditing({ id: 'p1', name: 'A-Cam', proxyConfig: undefined, defaultDestPaths: ['/m/a', '/m/a/', '/m/b'] });
    expect(edited).toMatchObject({ id: 'p1', name: 'A-Cam', bufferSize: 4194304, maxRetries: 3, hashAlgorithms: ['XXH64', 'SHA256'] });
    expect(edited.proxyConfig).toEqual(emptyPreset().proxyConfig);
    expect(edited.defaultDestPaths).toEqual(['/m/a', '/m/b']);
  });

  it('duplicates without id or times and with " (Copy)"', () => {
    const copy = forDuplicate({ id: 'p1', name: 'A-Cam', createdAt: 'x', updatedAt: 'y', cascade: true });
    expect(copy).toMatchObject({ id: '', createdAt: '', updatedAt: '', name: 'A-Cam (Copy)', cascade: true });
  });

  it('never lists a destination twice', () => {
    expect(withDestinations(['/m/a'], ['/m/b', '/m/a', '/m/b/', ''])).toEqual(['/m/a', '/m/b']);
  });
});

describe('report exports', () => {
  const day = { kind: 'day', date: '2025-03-01' } as const;
  it.each([
    ['folder, not asking', { defaultExportPath: '/srv/r//', askPathEachTime: false, exportFormat: 'txt' }, true, { ask: false, outputPath: '/srv/r/korvel-day-report-2025-03-01.txt', format: 'txt' }],
    ['no folder, not asking', { defaultExportPath: '', askPathEachTime: false }, true, { ask: true, outputPath: '', format: 'html' }],
    ['folder, asking', { defaultExportPath: '/srv/r', askPathEachTime: true }, true, { ask: true, outputPath: '' }],
    ['no settings at all', null, true, { ask: true, format: 'html' }],
    ['preview, asking', { askPathEachTime: true }, false, { ask: false, outputPath: '/tmp/korvel-day-report-2025-03-01.html' }],
  ] as const)('%s', (_name, report, inShell, expected) => {
    expect(planExport(day, report, inShell)).toMatchObject(expected);
  });

  it('names a job report after the first 8 characters of its id', () => {
    expect(planExport({ kind: 'job', jobId: '3f2a9c1e-1234' }, null, true).defaultName).toBe('korvel-job-report-3f2a9c1e.html');
  });

  it.each([
    ['/x/day.txt', 'html', 'txt'],
    ['/x/DAY.HTML', 'txt', 'html'],
    ['/x/day.htm', 'txt', 'html'],
    ['/x/day.report', 'txt', 'txt'],
    ['/x/day', 'html', 'html'],
  ] as const)('a chosen %s with format %s is written as %s', (path, fallback, format) => {
    expect(formatForPath(path, fallback)).toBe(format);
  });

  it('shows the digest columns that some task fills, in their fixed order', () => {
    const t = (h: Partial<TaskDetail>) => ({ hashXxh64: null, hashSha256: null, hashMd5: null, hashXxh128: null, hashXxh3: null, ...h }) as TaskDetail;
    expect(presentHashColumns([t({ hashSha256: 'a' }), t({ hashXxh64: 'b', hashMd5: '' })]).map((c) => c.heading)).toEqual(['XXH64', 'SHA-256']);
    expect(presentHashColumns([t({})])).toEqual([]);
  });

  it('colours job and file statuses by their own tables', () => {
    expect(['completed', 'terminated', 'verifying', 'paused', 'pending', 'odd'].map(jobStatusClass).map((c) => c.split(' ')[1])).toEqual([
      'report-status--ok', 'report-status--error', 'report-status--active', 'report-status--paused', 'report-status--pending', 'report-status--pending',
    ]);
    expect(['completed', 'skipped', 'failed', 'odd'].map(fileStatusClass).map((c) => c.split(' ')[1])).toEqual([
      'report-status--ok', 'report-status--pending', 'report-status--error', 'report-status--error',
    ]);
  });
});

describe('settings rules', () => {
  it.each([
    ['0', [1, 32], 1],
    ['99', [1, 32], 32],
    ['100', [1, 64], 64],
    ['', [1, 64], 1],
    ['7', [1, 32], 7],
    ['abc', [1, 32], 1],
  ] as const)('a typed %s within %j stores %d', (text, bounds, stored) => expect(clampField(text, bounds)).toBe(stored));

  it('shows and stores the volume', () => {
    expect(volumePercent(0.5)).toBe(50);
    expect(volumeFromSlider(73)).toBe(0.73);
  });

  it('chooses XXH64 and SHA256 for a missing or empty list', () => {
    expect(chosenAlgorithms([])).toEqual(['XXH64', 'SHA256']);
    expect(chosenAlgorithms(undefined)).toEqual(['XXH64', 'SHA256']);
    expect(chosenAlgorithms(['MD5'])).toEqual(['MD5']);
  });

  it('makes an empty provider of the chosen type', () => {
    expect(emptyProvider('s3')).toEqual({ type: 's3', endpoint: '', region: '', bucket: '', accessKey: '', secretKey: '' });
    expect(emptyProvider('webdav')).toEqual({ type: 'webdav', endpoint: '', username: '', password: '', root: '/' });
  });

  it.each([
    ['', '', '', { limit: 200 }],
    ['error', 'IO', '', { limit: 200, severity: 'error', category: 'IO' }],
    ['', '', 'false', { limit: 200, resolved: false }],
    ['', '', 'true', { limit: 200, resolved: true }],
  ])('filters %s/%s/%s give %j', (severity, category, resolved, filter) => {
    expect(errorLogFilter(severity, category, resolved)).toEqual(filter);
  });

  it('cuts a message after 120 characters', () => {
    expect(shortMessage('a'.repeat(120))).toBe('a'.repeat(120));
    expect(shortMessage('a'.repeat(121))).toBe(`${'a'.repeat(120)}...`);
  });

  it('reads a stored time as UTC and shows it in the local zone', () => {
    expect(parseUtcTimestamp('2025-03-01 23:30:00')?.toISOString()).toBe('2025-03-01T23:30:00.000Z');
    expect(parseUtcTimestamp('2025-02-30 10:00:00')).toBeNull();
    expect(localTime('2025-03-01 23:30:00', 'en-GB', 'Asia/Shanghai')).toBe('02/03/2025, 07:30:00');
    expect(localTime('2025-03-01 23:30:00', 'en-GB', 'America/Los_Angeles')).toBe('01/03/2025, 15:30:00');
    expect(localTime('yesterday', 'en-GB', 'UTC')).toBe('yesterday');
  });
});

describe('answer tickets', () => {
  it('let only the newest request apply, and none after the view has gone', () => {
    const tickets = makeTickets();
    const first = tickets.take();
    const second = tickets.take();
    expect([tickets.current(first), tickets.current(second)]).toEqual([false, true]);
    tickets.drop();
    expect(tickets.current(second)).toBe(false);
    const third = tickets.take();
    tickets.close();
    expect(tickets.current(third)).toBe(false);
  });
});
