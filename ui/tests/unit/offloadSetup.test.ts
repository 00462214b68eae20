import { describe, expect, it } from 'vitest';
import type { FileConflict } from '../../src/bridge/types';
import {
  addDestination,
  buildRequest,
  canStart,
  conflictKey,
  defaultJobName,
  initialResolutions,
  markedSegments,
  moveDestination,
  orderBySpeed,
  preflightPairs,
  presetDestinations,
  resolutionList,
  resolveAll,
  toggleAlgorithm,
} from '../../src/jobs/offloadSetup';

function conflict(relPath: string, destPath: string): FileConflict {
  return {
    relPath,
    sourceSize: 10,
    sourceModified: null,
    destPath,
    destSize: 10,
    destModified: null,
    sameSize: true,
    sameHash: null,
    sourceHash: null,
    destHash: null,
  };
}

describe('hash algorithms', () => {
  it('append in the order ticked and never untick the last one', () => {
    expect(toggleAlgorithm(['XXH64', 'SHA256'], 'MD5')).toEqual(['XXH64', 'SHA256', 'MD5']);
    expect(toggleAlgorithm(['XXH64', 'SHA256'], 'XXH64')).toEqual(['SHA256']);
    const afterSha = toggleAlgorithm(['XXH64', 'SHA256'], 'SHA256');
    expect(toggleAlgorithm(afterSha, 'XXH64')).toEqual(['XXH64']);
  });
});

describe('destinations', () => {
  it('are added once, also when written with a trailing slash, and keep letter case apart', () => {
    let list = addDestination([], '/media/u/RAID');
    list = addDestination(list, '/media/u/RAID/');
    list = addDestination(list, '/media/u/raid');
    expect(list).toEqual(['/media/u/RAID', '/media/u/raid']);
    expect(addDestination(list, '')).toEqual(list);
  });

  it('move by swapping with a neighbour, never past the ends', () => {
    const list = ['a', 'b', 'c'];
    expect(moveDestination(list, 1, -1)).toEqual(['b', 'a', 'c']);
    expect(moveDestination(list, 1, 1)).toEqual(['a', 'c', 'b']);
    expect(moveDestination(list, 0, -1)).toEqual(list);
    expect(moveDestination(list, 2, 1)).toEqual(list);
  });

  it('order fastest first and keep the order of equal speeds', () => {
    const MB = 1e6;
    const speeds = new Map([
      ['/d1', 100 * MB],
      ['/d2', 400 * MB],
      ['/d3', 250 * MB],
    ]);
    expect(orderBySpeed(['/d1', '/d2', '/d3'], speeds)).toEqual(['/d2', '/d3', '/d1']);
    const ties = new Map([
      ['/a', 0],
      ['/b', 5],
      ['/c', 0],
    ]);
    expect(orderBySpeed(['/a', '/b', '/c', '/unmeasured'], ties)).toEqual(['/b', '/a', '/c', '/unmeasured']);
  });

  it('of a preset are split by mounted volume, each folder listed once', () => {
    const split = presetDestinations(
      ['/media/u/RAID/Day1', '/media/u/RAID/Day1/', '/media/u/raid/Day1', '/media/u/SSD', '/media/u/SSD', ''],
      ['/media/u/RAID', '/media/u/T7'],
    );
    expect(split).toEqual({ available: ['/media/u/RAID/Day1'], unavailable: ['/media/u/raid/Day1', '/media/u/SSD'] });
    expect(presetDestinations(['/media/u/RAID'], [])).toEqual({ available: [], unavailable: ['/media/u/RAID'] });
  });
});

describe('start flow', () => {
  it('asks every destination for the whole source', () => {
    expect(preflightPairs(['/r', '/s'], 500e9)).toEqual([
      ['/r', 500e9],
      ['/s', 500e9],
    ]);
  });

  it('resolves every conflict as skip until told otherwise, in conflict order', () => {
    const conflicts = [conflict('A/c1.mov', '/r/A/c1.mov'), conflict('A/c1.mov', '/s/A/c1.mov'), conflict('A/c2.mov', '/r/A/c2.mov')];
    expect(conflictKey(conflicts[1])).toBe('A/c1.mov::/s/A/c1.mov');
    expect(resolutionList(conflicts, initialResolutions(conflicts)).map((r) => r.action)).toEqual(['skip', 'skip', 'skip']);
    const all = resolveAll(conflicts, 'overwrite');
    all.set(conflictKey(conflicts[2]), 'skip');
    expect(resolutionList(conflicts, all)).toEqual([
      { relPath: 'A/c1.mov', destPath: '/r/A/c1.mov', action: 'overwrite' },
      { relPath: 'A/c1.mov', destPath: '/s/A/c1.mov', action: 'overwrite' },
      { relPath: 'A/c2.mov', destPath: '/r/A/c2.mov', action: 'skip' },
    ]);
  });

  it('builds the request with the proxy quality fixed at 24', () => {
    const request = buildRequest({
      name: '',
      sourcePath: '/media/u/A001',
      destPaths: ['/r', '/s'],
      hashAlgorithms: ['XXH64', 'MD5'],
      sourceVerify: false,
      postVerify: true,
      generateMhl: true,
      cascade: true,
      generateProxies: true,
      proxyFormat: 'ProResProxy',
      proxyWidth: 1280,
      burnTimecode: false,
    });
    expect(request).toEqual({
      name: '',
      sourcePath: '/media/u/A001',
      destPaths: ['/r', '/s'],
      hashAlgorithms: ['XXH64', 'MD5'],
      sourceVerify: false,
      postVerify: true,
      generateMhl: true,
      cascade: true,
      generateProxies: true,
      proxyConfig: { format: 'ProResProxy', width: 1280, burnTimecode: false, crf: 24 },
    });
    expect(Object.keys(request)).not.toContain('conflictResolutions');
    expect(canStart('/a', ['/b'])).toBe(true);
    expect(canStart('', ['/b'])).toBe(false);
    expect(canStart('/a', [])).toBe(false);
  });

  it('names a new job with two-digit month, day, hour and minute', () => {
    const at = new Date(2026, 2, 5, 7, 4);
    expect(defaultJobName('en', at)).toMatch(/^Offload 03\/05,? 07:04$/);
    expect(defaultJobName('zh', at)).toMatch(/^拷贝 03\/05,? 07:04$/);
  });
});

describe('the cascade notice', () => {
  it('honours its own bold marks and shows a folder name as plain text', () => {
    const template = 'Files copy to <strong>{dest}</strong> first, then to {count} more.';
    expect(markedSegments(template, { dest: '<b>RAID</b>', count: 2 })).toEqual([
      { text: 'Files copy to ', bold: false },
      { text: '<b>RAID</b>', bold: true },
      { text: ' first, then to 2 more.', bold: false },
    ]);
  });

  it('fills each placeholder once and leaves values that look like placeholders alone', () => {
    expect(markedSegments('{a} and {a}, <strong>{b}</strong>', { a: '{b}', b: 'x' })).toEqual([
      { text: '{b} and {a}, ', bold: false },
      { text: 'x', bold: true },
    ]);
  });
});
