import { describe, expect, it } from 'vitest';
import { dictionaries } from '../../src/i18n';
import {
  activeCardCount,
  applyOffloadEvent,
  applyOffloadEvents,
  asOffloadEnvelope,
  cardBadge,
  cardColor,
  cardsInOrder,
  copyTotals,
  destinationLine,
  displayName,
  dropRetriedWarnings,
  etaSeconds,
  eventSignals,
  failedSummary,
  newJobCard,
  progressPercent,
  registerStartedJob,
  shownElapsedSecs,
  SPEED_TIMELINE_MAX,
  type JobCards,
  type OffloadEnvelope,
  type RawOffloadEvent,
} from '../../src/jobs/cards';
import { smooth, speedChartModel } from '../../src/jobs/speedChart';

const { en, zh } = dictionaries;
const MB = 1024 * 1024;
const JOB = 'job-1';

/** Feeds events at the given wall-clock times and answers the job's card. */
function run(steps: [number, RawOffloadEvent][], start: JobCards = new Map()) {
  let cards = start;
  for (const [now, event] of steps) cards = applyOffloadEvent(cards, JOB, event, now, en);
  return cards.get(JOB)!;
}

const progress = (phase: string, completedBytes: number, extra: Partial<Record<string, unknown>> = {}): RawOffloadEvent => ({
  type: 'jobProgress',
  completedFiles: 0,
  totalFiles: 10,
  completedBytes,
  totalBytes: 1000 * MB,
  phase,
  elapsedSecs: 0,
  message: '',
  ...extra,
});

describe('live cards', () => {
  it('are created by the first event of an unknown job, with an empty name', () => {
    const card = run([[1000, { type: 'fileCopyStarted', relPath: 'A/c1.mov' }]]);
    expect(card).toMatchObject({ jobId: JOB, name: '', phase: 'PreFlight', phaseMessage: 'Starting...', currentFile: 'A/c1.mov', startedAt: 1000 });
    expect(displayName(card.name, 'abcdef123456')).toBe('Offload abcdef12…');
    expect(displayName('Day 1', 'abcdef123456')).toBe('Day 1');
  });

  it('take the name of the first phase event only when they have none', () => {
    const card = run([
      [0, { type: 'phaseChanged', phase: 'PreFlight', message: 'Scanning', name: 'A001' }],
      [1, { type: 'phaseChanged', phase: 'Copying', message: 'Copying', name: 'Other' }],
    ]);
    expect(card).toMatchObject({ name: 'A001', phase: 'Copying', phaseMessage: 'Copying' });
    const registered = registerStartedJob(new Map([[JOB, card]]), JOB, 'From request', 5);
    expect(registered.get(JOB)).toMatchObject({ name: 'From request', phase: 'Copying', startedAt: 0 });
    expect(registerStartedJob(new Map(), 'j2', 'New', 5).get('j2')).toMatchObject({ name: 'New', phase: 'PreFlight', startedAt: 5 });
  });

  it('reset their counters when the phase changes', () => {
    const card = run([
      [0, { type: 'phaseChanged', phase: 'SourceVerify', message: '' }],
      [0, progress('SourceVerify', 0, { elapsedSecs: 1 })],
      [3000, progress('SourceVerify', 500 * MB, { completedFiles: 5, elapsedSecs: 4 })],
      [4000, { type: 'phaseChanged', phase: 'Copying', message: 'Copying files' }],
    ]);
    expect(card).toMatchObject({
      phase: 'Copying',
      phaseMessage: 'Copying files',
      completedFiles: 0,
      totalFiles: 0,
      completedBytes: 0,
      totalBytes: 0,
      currentSpeed: 0,
      lastBytesSnapshot: 0,
      lastSnapshotTime: 4000,
      phaseStartedElapsedSecs: 4,
    });
  });

  it('take progress at most every 2 s within a phase, but always the last event of a phase', () => {
    const steps: [number, RawOffloadEvent][] = [
      [10000, progress('Copying', 0, { elapsedSecs: 10, message: 'Copying to 2 destinations' })],
      [10500, progress('Copying', 100 * MB, { elapsedSecs: 10.5 })],
    ];
    let card = run(steps);
    expect(card).toMatchObject({ completedBytes: 0, currentSpeed: 0, speedTimeline: [], phaseMessage: 'Copying to 2 destinations' });

    steps.push([12000, progress('Copying', 400 * MB, { completedFiles: 4, elapsedSecs: 12 })]);
    card = run(steps);
    expect(card).toMatchObject({ completedBytes: 400 * MB, completedFiles: 4, currentSpeed: 200 * MB, lastSnapshotTime: 12000 });
    expect(card.speedTimeline).toEqual([{ phase: 'Copying', speed: 200 * MB }]);
    expect(card.phaseMessage).toBe('Copying to 2 destinations');

    steps.push([12500, progress('Copying', 1000 * MB, { completedFiles: 10, elapsedSecs: 12.5, message: 'Done' })]);
    card = run(steps);
    expect(card).toMatchObject({ completedBytes: 1000 * MB, completedFiles: 10, currentSpeed: 1200 * MB, phaseMessage: 'Done' });
    expect(card.speedTimeline).toHaveLength(2);
  });

  it('restart the speed from a fresh snapshot in a new phase and after a pause', () => {
    const card = run([
      [0, progress('Copying', 0)],
      [2000, progress('Copying', 200 * MB)],
      [2100, progress('Verifying', 50 * MB, { elapsedSecs: 30 })],
    ]);
    expect(card).toMatchObject({ phase: 'Verifying', currentSpeed: 0, lastBytesSnapshot: 50 * MB, phaseStartedElapsedSecs: 30 });
    expect(card.speedTimeline).toEqual([{ phase: 'Copying', speed: 100 * MB }]);

    const paused = run(
      [
        [3000, { type: 'paused' }],
        [9000, progress('Verifying', 900 * MB)],
      ],
      new Map([[JOB, card]]),
    );
    expect(paused).toMatchObject({ isPaused: true, phaseMessage: 'Paused', completedBytes: 50 * MB, currentSpeed: 0 });
    const resumed = run([[10000, { type: 'resumed' }]], new Map([[JOB, paused]]));
    expect(resumed).toMatchObject({ isPaused: false, phaseMessage: 'Resumed', lastBytesSnapshot: 50 * MB, lastSnapshotTime: 10000 });
  });

  it('keep at most 240 speed samples and add none for a zero speed', () => {
    const steps: [number, RawOffloadEvent][] = [[0, progress('Copying', 0)]];
    for (let i = 1; i <= SPEED_TIMELINE_MAX + 10; i += 1) steps.push([i * 2000, progress('Copying', i * MB)]);
    steps.push([(SPEED_TIMELINE_MAX + 11) * 2000, progress('Copying', (SPEED_TIMELINE_MAX + 10) * MB)]);
    const card = run(steps);
    expect(card.speedTimeline).toHaveLength(SPEED_TIMELINE_MAX);
    expect(card.currentSpeed).toBe(0);
  });

  it('show the file of the last file event, leave the counters to progress reports, and drop warnings of a file that later succeeded', () => {
    const card = run([
      [0, { type: 'sourceHashCompleted', relPath: 'A/c1.mov', fileIndex: 0, totalFiles: 3 }],
      [1, { type: 'warning', message: 'Copy failed for A/c2.mov: Input/output error' }],
      [2, { type: 'warning', message: 'Cascade failed for A/c2.mov: disk full' }],
      [3, { type: 'warning', message: 'Copy failed for A/c22.mov: other file' }],
      [4, { type: 'fileVerified', relPath: 'A/c3.mov', destPath: '/r/A/c3.mov', verified: false, mismatchDetail: 'XXH64 differs' }],
      [5, { type: 'fileCopyCompleted', relPath: 'A/c2.mov', fileIndex: 1, totalFiles: 3 }],
    ]);
    expect(card.currentFile).toBe('[COPIED] A/c2.mov');
    expect(card).toMatchObject({ completedFiles: 0, totalFiles: 0 });
    expect(card.warnings).toEqual(['Copy failed for A/c22.mov: other file', 'Verify failed: A/c3.mov - XXH64 differs']);

    const verified = run([[6, { type: 'fileVerified', relPath: 'A/c3.mov', destPath: '/r/A/c3.mov', verified: true }]], new Map([[JOB, card]]));
    expect(verified.currentFile).toBe('[OK] A/c3.mov → c3.mov');
    expect(verified.warnings).toEqual(['Copy failed for A/c22.mov: other file']);
    expect(dropRetriedWarnings(['Verify failed: x - y', 'Primary copy failed for x: z', 'note'], 'x')).toEqual(['note']);
  });

  it('count proxies from the file index and tag skipped files and conflicts', () => {
    let card = run([[0, { type: 'proxyTranscodeStarted', relPath: 'A/c1.mov', fileIndex: 2, totalFiles: 5 }]]);
    expect(card).toMatchObject({ phase: 'Transcoding', currentFile: '[PROXY] A/c1.mov', completedFiles: 2, phaseMessage: 'Transcoding 3/5' });
    card = run([[1, { type: 'proxyTranscodeCompleted', relPath: 'A/c1.mov', fileIndex: 2, totalFiles: 5 }]], new Map([[JOB, card]]));
    expect(card).toMatchObject({ currentFile: '[PROXY OK] A/c1.mov', completedFiles: 3, phaseMessage: 'Transcoded 3/5' });
    card = run(
      [
        [2, { type: 'fileSkipped', relPath: 'A/c4.mov', reason: 'exists' }],
        [3, { type: 'duplicateConflict', relPath: 'A/c5.mov', sourceHash: '0123456789abcdef', destHash: 'fedcba9876543210' }],
      ],
      new Map([[JOB, card]]),
    );
    expect(card.warnings).toEqual(['Skipped: A/c4.mov (exists)', 'Conflicts: A/c5.mov — src:01234567… vs dest:fedcba98…']);
  });

  it('end in Failed with the failed count when files failed, in Complete otherwise', () => {
    const failed = run([[0, { type: 'complete', totalFiles: 10, totalBytes: 5000, durationSecs: 12, mhlPaths: null, failedFiles: 2 }]]);
    expect(failed).toMatchObject({ phase: 'Failed', phaseMessage: '2 file(s) failed', failedFiles: 2, completedFiles: 8, totalFiles: 10, mhlPaths: [] });
    const done = run([[0, { type: 'complete', totalFiles: 10, totalBytes: 5000, durationSecs: 12, mhlPaths: ['/r/ascmhl/0001.mhl'] }]]);
    expect(done).toMatchObject({ phase: 'Complete', phaseMessage: 'Offload complete', failedFiles: 0, completedFiles: 10, completedBytes: 5000 });
    const zhDone = applyOffloadEvent(new Map(), JOB, { type: 'complete', totalFiles: 1, totalBytes: 1, durationSecs: 1 }, 0, zh).get(JOB)!;
    expect(zhDone.phaseMessage).toBe('拷卡完成');
    expect(run([[0, { type: 'error', message: 'Source vanished' }]])).toMatchObject({ phase: 'Failed', error: 'Source vanished' });
    expect(run([[0, { type: 'terminated' }]])).toMatchObject({ phase: 'Terminated', phaseMessage: 'Terminated by user', isPaused: false });
  });

  it('count the active ones and order newest first', () => {
    let cards: JobCards = new Map();
    cards = registerStartedJob(cards, 'a', 'A', 1);
    cards = registerStartedJob(cards, 'b', 'B', 3);
    cards = registerStartedJob(cards, 'c', 'C', 2);
    cards = applyOffloadEvent(cards, 'a', { type: 'terminated' }, 4, en);
    expect(activeCardCount(cards)).toBe(2);
    expect(cardsInOrder(cards).map((c) => c.jobId)).toEqual(['b', 'c', 'a']);
  });

  it('ignore an unknown event but still make the card', () => {
    const card = run([[0, { type: 'somethingNew', value: 1 }]]);
    expect(card.phase).toBe('PreFlight');
  });
});

describe('event envelopes', () => {
  it('need a job id and a tagged event', () => {
    expect(asOffloadEnvelope({ jobId: 'j', event: { type: 'paused' } })).toEqual({ jobId: 'j', event: { type: 'paused' } });
    for (const bad of [null, 'x', {}, { jobId: '', event: { type: 'paused' } }, { jobId: 'j', event: {} }, { jobId: 'j', event: [] }]) {
      expect(asOffloadEnvelope(bad)).toBeNull();
    }
  });
});

describe('signals of events', () => {
  it('chime, notify and reload as the kind of moment asks', () => {
    expect(eventSignals({ type: 'warning', message: 'x' }, en)).toEqual({ sound: 'warning', notification: null, releasedVolume: null, reloadList: false });
    expect(eventSignals({ type: 'sourceReleased', sourcePath: '/media/u/A001/' }, en)).toEqual({
      sound: 'sourceReleased',
      notification: { kind: 'sourceReleased', body: 'Source released: A001' },
      releasedVolume: 'A001',
      reloadList: false,
    });
    expect(eventSignals({ type: 'complete', totalFiles: 10, totalBytes: 1, durationSecs: 1, failedFiles: 3 }, en)).toEqual({
      sound: 'taskFailed',
      notification: { kind: 'taskFailed', body: '3 files failed' },
      releasedVolume: null,
      reloadList: true,
    });
    expect(eventSignals({ type: 'complete', totalFiles: 10, totalBytes: 1, durationSecs: 1 }, zh).notification).toEqual({
      kind: 'taskComplete',
      body: '拷卡完成',
    });
    expect(eventSignals({ type: 'error', message: '' }, en).notification).toEqual({ kind: 'taskFailed', body: 'Offload failed' });
    expect(eventSignals({ type: 'error', message: 'Disk gone' }, en).notification?.body).toBe('Disk gone');
    expect(eventSignals({ type: 'terminated' }, en)).toMatchObject({ sound: null, notification: null, reloadList: true });
    expect(eventSignals({ type: 'jobProgress' }, en)).toMatchObject({ sound: null, notification: null, reloadList: false });
  });
});

describe('card figures', () => {
  it('measure progress by bytes, else by files, and the ETA by the phase average', () => {
    const card = { ...newJobCard(JOB, 'x', 0), phase: 'Copying', completedBytes: 250, totalBytes: 1000, elapsedSecs: 15, phaseStartedElapsedSecs: 5 };
    expect(progressPercent(card)).toBe(25);
    expect(etaSeconds(card)).toBe(30);
    expect(progressPercent({ ...card, totalBytes: 0, completedFiles: 1, totalFiles: 4 })).toBe(25);
    expect(progressPercent({ ...card, totalBytes: 0, totalFiles: 0 })).toBe(0);
    expect(etaSeconds({ ...card, phase: 'Complete' })).toBeNull();
    expect(etaSeconds({ ...card, elapsedSecs: 5 })).toBeNull();
    expect(etaSeconds({ ...card, completedBytes: 1000 })).toBeNull();
  });
});

describe('speed chart', () => {
  it('smooths over a centred window of five, clipped at the ends', () => {
    expect(smooth([10, 20, 30, 40, 50, 60])).toEqual([20, 25, 30, 40, 45, 50]);
    expect(smooth([7])).toEqual([7]);
  });

  it('draws one run per phase at the samples’ places, scaled to the largest value', () => {
    const model = speedChartModel([
      { phase: 'SourceVerify', speed: 100 },
      { phase: 'SourceVerify', speed: 100 },
      { phase: 'Copying', speed: 200 },
      { phase: 'SourceVerify', speed: 50 },
    ]);
    expect(model.phases).toEqual(['SourceVerify', 'Copying']);
    expect(model.scale).toBe(200);
    expect(model.runs.map((r) => [r.phase, r.start, r.values])).toEqual([
      ['SourceVerify', 0, [100, 100]],
      ['Copying', 2, [200, 200]],
      ['SourceVerify', 3, [50, 50]],
    ]);
    const step = 392 / 3;
    expect(model.runs[0].points).toEqual([
      { x: 4, y: 35 },
      { x: 4 + step, y: 35 },
    ]);
    expect(model.runs[1].points[0]).toEqual({ x: 4 + 2 * step, y: 4 });
    expect(model.runs[1].points[1]).toEqual(model.runs[1].points[0]);
    expect(model.runs[0].areaPath).toBe('M4,66 L4,35 L134.67,35 L134.67,66 Z');
    expect(model.runs[0].linePath).toBe('M4,35 L134.67,35');
  });

  it('keeps a scale of at least 1', () => {
    expect(speedChartModel([{ phase: 'Copying', speed: 0.5 }]).scale).toBe(1);
    expect(speedChartModel([]).runs).toEqual([]);
  });
});

describe('the end of a run on its card', () => {
  const done = { type: 'complete', totalFiles: 10, totalBytes: 1000 * MB, durationSecs: 12, mhlPaths: [], failedFiles: 0 };
  const lateProgress = progress('Verifying', 880 * MB, { completedFiles: 9, elapsedSecs: 11 });
  const sealed = { type: 'phaseChanged', phase: 'Complete', message: 'Offload complete' };
  // The last events in every order they may reach the page, after a run that was verifying.
  const endings: [string, RawOffloadEvent[]][] = [
    ['phase, then complete', [sealed, done]],
    ['complete, then phase', [done, sealed]],
    ['complete, then a late progress event', [done, lateProgress]],
    ['phase, late progress, complete', [sealed, lateProgress, done]],
    ['complete, late progress, late file events', [done, lateProgress, { type: 'fileCopyCompleted', relPath: 'c9.mov', fileIndex: 8, totalFiles: 10 }, { type: 'resumed' }]],
  ];
  it.each(endings)('%s: ends complete with a full bar', (_name, last) => {
    const steps: [number, RawOffloadEvent][] = [
      [0, { type: 'phaseChanged', phase: 'Verifying', message: '' }],
      [100, progress('Verifying', 500 * MB, { elapsedSecs: 6 })],
      ...last.map((e, i): [number, RawOffloadEvent] => [5000 + i * 3000, e]),
    ];
    const card = run(steps);
    expect(card.phase).toBe('Complete');
    expect(progressPercent(card)).toBe(100);
    expect(card.completedBytes).toBe(1000 * MB);
    expect(card.completedFiles).toBe(10);
  });

  it('keeps a failed or terminated end against late events, but still takes the final summary', () => {
    const failedPhase = { type: 'phaseChanged', phase: 'Failed', message: 'Offload finished with 2 error(s)' };
    const withFailures = { ...done, failedFiles: 2 };
    const failed = run([
      [0, progress('Copying', 100 * MB)],
      [10, failedPhase],
      [20, lateProgress],
      [30, withFailures],
    ]);
    expect(failed).toMatchObject({ phase: 'Failed', failedFiles: 2, completedFiles: 8, phaseMessage: '2 file(s) failed' });
    const terminated = run([
      [0, progress('Copying', 100 * MB)],
      [10, { type: 'terminated' }],
      [3000, progress('Copying', 300 * MB)],
      [3100, { type: 'phaseChanged', phase: 'Verifying', message: '' }],
    ]);
    expect(terminated).toMatchObject({ phase: 'Terminated', completedBytes: 100 * MB });
  });

  it('still learns the name of a finished job that it did not know', () => {
    const card = run([
      [0, done],
      [10, { type: 'phaseChanged', phase: 'Copying', message: '', name: 'A001' }],
    ]);
    expect(card).toMatchObject({ name: 'A001', phase: 'Complete' });
  });
});

describe('a card within one phase', () => {
  it('never shows a lower completed figure than it showed or held, whatever order the reports come in', () => {
    const steps: [number, RawOffloadEvent][] = [
      [0, { type: 'phaseChanged', phase: 'Verifying', message: '' }],
      [0, progress('Verifying', 280 * MB, { completedFiles: 10, elapsedSecs: 1 })],
      [2500, progress('Verifying', 48 * MB, { completedFiles: 3, elapsedSecs: 3 })],
    ];
    let card = run(steps);
    expect(card).toMatchObject({ phase: 'Verifying', completedFiles: 10, completedBytes: 280 * MB, totalFiles: 10, currentSpeed: 0 });

    // A report held back for the 2 s between figures stays the least the card shows.
    steps.push([3000, progress('Verifying', 300 * MB, { completedFiles: 10, elapsedSecs: 3.5 })]);
    steps.push([5000, progress('Verifying', 290 * MB, { completedFiles: 9, elapsedSecs: 5 })]);
    card = run(steps);
    expect(card).toMatchObject({ completedFiles: 10, completedBytes: 300 * MB, heldProgress: null });

    // A new step of the same phase keeps the figures it reached.
    steps.push([5100, { type: 'phaseChanged', phase: 'Verifying', message: 'Verifying the last destination' }]);
    steps.push([5200, progress('Verifying', 0, { completedFiles: 0, elapsedSecs: 5.2 })]);
    card = run(steps);
    expect(card).toMatchObject({ phase: 'Verifying', completedFiles: 10, completedBytes: 300 * MB });

    // A new phase starts from its own first figures.
    steps.push([5300, { type: 'phaseChanged', phase: 'Sealing', message: '' }]);
    steps.push([5400, progress('Sealing', 0, { completedFiles: 0, totalFiles: 2, totalBytes: 0 })]);
    card = run(steps);
    expect(card).toMatchObject({ phase: 'Sealing', completedFiles: 0, totalFiles: 2, completedBytes: 0 });
  });

  it('takes no speed from the bytes of its first figures, but measures from them', () => {
    // Copies proven while copying come in the first figure of the read-back:
    // they are not a speed.
    const card = run([
      [0, { type: 'phaseChanged', phase: 'Verifying', message: '' }],
      [100, progress('Verifying', 900 * MB, { completedFiles: 9, elapsedSecs: 10 })],
      [2100, progress('Verifying', 1000 * MB, { completedFiles: 10, elapsedSecs: 12 })],
    ]);
    expect(card.speedTimeline).toEqual([{ phase: 'Verifying', speed: 50 * MB }]);
    expect(card.currentSpeed).toBe(50 * MB);
    expect(card.phaseStartedBytes).toBe(900 * MB);
  });

  it('measures the speed of a new step of its phase from where the step began', () => {
    const card = run([
      [0, { type: 'phaseChanged', phase: 'Copying', message: '' }],
      [0, progress('Copying', 0, { elapsedSecs: 1 })],
      [2000, progress('Copying', 200 * MB, { completedFiles: 2, elapsedSecs: 3 })],
      [2500, progress('Copying', 400 * MB, { completedFiles: 4, elapsedSecs: 3.5 })],
      [10000, { type: 'phaseChanged', phase: 'Copying', message: 'Retrying on the drives that were waiting' }],
      [12000, progress('Copying', 600 * MB, { completedFiles: 6, elapsedSecs: 13 })],
    ]);
    expect(card).toMatchObject({ completedFiles: 6, completedBytes: 600 * MB, currentSpeed: 100 * MB });
  });

  it('lets file events name the file but not move the counters away from the bytes', () => {
    const card = run([
      [0, { type: 'phaseChanged', phase: 'SourceVerify', message: '' }],
      [0, progress('SourceVerify', 0, { totalFiles: 3002, totalBytes: 280 * MB })],
      [100, { type: 'sourceHashCompleted', relPath: 'A/c3002.mov', fileIndex: 3001, totalFiles: 3002 }],
    ]);
    expect(card).toMatchObject({ currentFile: '[HASH] A/c3002.mov', completedFiles: 0, totalFiles: 3002, completedBytes: 0 });
  });
});

describe('the account of a finished run on its card', () => {
  const destinations = [
    { path: '/media/RAID', totalCopies: 26, completedCopies: 26, failedCopies: 0, pendingCopies: 0, totalBytes: 700 * MB, completedBytes: 700 * MB, sealed: true },
    { path: '/media/SHUTTLE', totalCopies: 26, completedCopies: 0, failedCopies: 26, pendingCopies: 0, totalBytes: 700 * MB, completedBytes: 0, sealed: false },
  ];
  const lostDrive: RawOffloadEvent = {
    type: 'complete',
    totalFiles: 26,
    totalBytes: 700 * MB,
    completedFiles: 0,
    completedBytes: 0,
    durationSecs: 40,
    mhlPaths: ['/media/RAID/ascmhl/0001_RAID_2026-01-01_000000Z.mhl'],
    failedFiles: 26,
    status: 'completed_with_errors',
    destinations,
  };

  it('tells each destination by its folder, its copies, and whether it was sealed or failed', () => {
    const card = run([
      [0, { type: 'phaseChanged', phase: 'Copying', message: '' }],
      [100, lostDrive],
    ]);
    expect(card).toMatchObject({ phase: 'Failed', status: 'completed_with_errors', phaseMessage: '26 copies failed', destinations });
    expect(card.destinations.map((d) => destinationLine(d, en))).toEqual(['RAID 26/26 copies · sealed', 'SHUTTLE 0/26 copies · 26 failed']);
    expect(destinationLine({ ...destinations[1], completedCopies: 20, failedCopies: 2, pendingCopies: 4 }, en)).toBe('SHUTTLE 20/26 copies · 2 failed · 4 pending');
    expect(copyTotals(card)).toEqual({ totalCopies: 52, completedCopies: 26, failedCopies: 26, pendingCopies: 0, totalBytes: 1400 * MB, completedBytes: 700 * MB });
    expect(progressPercent(card)).toBe(50);
    expect(failedSummary(card, en)).toBe('26 copies failed, 26 succeeded');
    expect(destinationLine(destinations[0], zh)).toBe(`RAID 26/26 ${zh.common.copies} · 已封装`);
  });

  it('says the stored status in its badge, in the words of the job list, and keeps the phase', () => {
    const card = run([[0, lostDrive]]);
    expect(cardBadge(card, en)).toBe('COMPLETED WITH ERRORS');
    expect(cardBadge(card, zh)).toBe('已完成（有错误）');
    expect(card.phase).toBe('Failed');
    const failed = run([[0, { ...lostDrive, status: 'failed' }]]);
    expect(cardBadge(failed, en)).toBe('FAILED');
  });

  it('draws a run that ended with warnings in the colour of its stored status, not of a clean end', () => {
    const warned = run([[0, { ...lostDrive, failedFiles: 0, status: 'completed_with_errors' }]]);
    expect(warned.phase).toBe('Complete');
    expect(cardColor(warned, en)).toBe('#ef4444');
    const clean = run([[0, { ...lostDrive, failedFiles: 0, status: 'completed' }]]);
    expect(cardColor(clean, en)).toBe('#22c55e');
    expect(cardColor(run([[0, { type: 'phaseChanged', phase: 'Copying', message: '' }]]), en)).toBe('#2196f3');
  });

  it('says the phase when the run told no status, and Paused while paused', () => {
    const { status: _status, destinations: _destinations, ...older } = lostDrive;
    const card = run([[0, older]]);
    expect(card).toMatchObject({ phase: 'Failed', status: '', destinations: [], phaseMessage: '26 file(s) failed' });
    expect(cardBadge(card, en)).toBe('Failed');
    expect(copyTotals(card)).toBeNull();
    expect(failedSummary(card, en)).toBe('26 file(s) failed');
    const paused = run([
      [0, progress('Copying', 10 * MB)],
      [10, { type: 'paused' }],
    ]);
    expect(cardBadge(paused, en)).toBe(en.jobs.statusPaused);
    expect(cardBadge(run([[0, progress('Copying', 10 * MB)]]), en)).toBe('Copying');
  });
});

describe('elapsed time across a pause', () => {
  it('counts on after the run continues, with speed and size back', () => {
    const card = run([
      [0, { type: 'phaseChanged', phase: 'Copying', message: '' }],
      [0, progress('Copying', 0, { elapsedSecs: 1 })],
      [2000, progress('Copying', 100 * MB, { elapsedSecs: 3 })],
      [2500, { type: 'paused' }],
      [4000, progress('Copying', 100 * MB, { elapsedSecs: 4.5 })],
      [9000, { type: 'resumed' }],
      [9500, { type: 'phaseChanged', phase: 'Verifying', message: '' }],
      [9600, progress('Verifying', 50 * MB, { elapsedSecs: 10 })],
      [11700, progress('Verifying', 250 * MB, { elapsedSecs: 12 })],
    ]);
    expect(card).toMatchObject({ phase: 'Verifying', isPaused: false, elapsedSecs: 12, completedBytes: 250 * MB, totalBytes: 1000 * MB });
    expect(card.currentSpeed).toBeGreaterThan(0);
  });
});

describe('figures through every phase of a run', () => {
  it('show the first figures of a phase at once, not 2 s after its start', () => {
    const card = run([
      [0, { type: 'phaseChanged', phase: 'Copying', message: '' }],
      [0, progress('Copying', 0, { elapsedSecs: 1 })],
      [1500, progress('Copying', 1000 * MB, { completedFiles: 10, elapsedSecs: 2.5 })],
      [1600, { type: 'phaseChanged', phase: 'Verifying', message: 'Verifying 2 destination(s)...' }],
      [1900, progress('Verifying', 40 * MB, { completedFiles: 0, elapsedSecs: 2.8 })],
    ]);
    expect(card).toMatchObject({ phase: 'Verifying', completedBytes: 40 * MB, totalFiles: 10, totalBytes: 1000 * MB });
  });

  it('count the time on through a phase that reports no progress, and end with the whole duration of the run', () => {
    let cards: JobCards = new Map();
    const feed = (now: number, event: RawOffloadEvent) => {
      cards = applyOffloadEvent(cards, JOB, event, now, en);
      return cards.get(JOB)!;
    };
    feed(0, { type: 'phaseChanged', phase: 'Copying', message: '' });
    feed(4000, progress('Copying', 1000 * MB, { completedFiles: 10, elapsedSecs: 4 }));
    let card = feed(4100, { type: 'phaseChanged', phase: 'Transcoding', message: 'Generating proxies...' });
    card = feed(4200, { type: 'proxyTranscodeStarted', relPath: 'A/c1.mov', fileIndex: 0, totalFiles: 1 });
    expect(shownElapsedSecs(card, 34000)).toBeCloseTo(34, 5);
    expect(card).toMatchObject({ completedFiles: 0, totalFiles: 1 });

    // A pause holds the time where it stood; the continue counts on from there.
    card = feed(10000, { type: 'paused' });
    expect(shownElapsedSecs(card, 20000)).toBeCloseTo(10, 5);
    card = feed(20000, { type: 'resumed' });
    expect(shownElapsedSecs(card, 25000)).toBeCloseTo(15, 5);

    card = feed(40000, { type: 'complete', totalFiles: 10, totalBytes: 1000 * MB, durationSecs: 34, mhlPaths: [], failedFiles: 0 });
    expect(card.elapsedSecs).toBe(34);
    expect(shownElapsedSecs(card, 90000)).toBe(card.elapsedSecs);
  });

  it('end a run that reported no time at all with its duration', () => {
    const card = run([[0, { type: 'complete', totalFiles: 1, totalBytes: MB, durationSecs: 7, mhlPaths: [], failedFiles: 0 }]]);
    expect(card).toMatchObject({ elapsedSecs: 7, durationSecs: 7 });
  });
});

describe('a delivery of events', () => {
  const of = (jobId: string, event: RawOffloadEvent): OffloadEnvelope => ({ jobId, event });
  const started = (relPath: string): RawOffloadEvent => ({ type: 'fileCopyStarted', relPath });
  const copying = (bytes: number, message = 'Copying A/c1.mov') => progress('Copying', bytes, { message, elapsedSecs: bytes / MB });
  const base = applyOffloadEvents(new Map(), [of(JOB, { type: 'phaseChanged', phase: 'Copying', message: 'Copying' })], 0, en);

  // Each delivery in full, and as the window sends it when it leaves out the
  // reports that the next one of the job restates: the cards are the same.
  const cases: { name: string; full: OffloadEnvelope[]; restated: OffloadEnvelope[] }[] = [
    {
      name: 'reports in a row',
      full: [of(JOB, copying(1 * MB)), of(JOB, copying(2 * MB)), of(JOB, copying(3 * MB))],
      restated: [of(JOB, copying(3 * MB))],
    },
    {
      name: 'reports between the files',
      full: [of(JOB, copying(1 * MB)), of(JOB, started('A/c2.mov')), of(JOB, copying(2 * MB)), of(JOB, copying(3 * MB))],
      restated: [of(JOB, copying(1 * MB)), of(JOB, started('A/c2.mov')), of(JOB, copying(3 * MB))],
    },
    {
      name: 'reports with a message and without',
      full: [of(JOB, copying(1 * MB)), of(JOB, copying(2 * MB, '')), of(JOB, copying(3 * MB, '')), of(JOB, copying(4 * MB))],
      restated: [of(JOB, copying(1 * MB)), of(JOB, copying(3 * MB, '')), of(JOB, copying(4 * MB))],
    },
    {
      name: "another job's events between",
      full: [of(JOB, copying(1 * MB)), of('job-2', started('B/x.mov')), of(JOB, copying(2 * MB))],
      restated: [of('job-2', started('B/x.mov')), of(JOB, copying(2 * MB))],
    },
  ];
  for (const c of cases) {
    it(`shows the same whether or not the window left restated reports out: ${c.name}`, () => {
      const full = applyOffloadEvents(base, c.full, 2500, en);
      expect(applyOffloadEvents(base, c.restated, 2500, en)).toEqual(full);
    });
  }

  it('keeps reports of another phase and every other event, in order', () => {
    const cards = applyOffloadEvents(
      base,
      [
        of(JOB, copying(1 * MB)),
        of(JOB, { type: 'phaseChanged', phase: 'Verifying', message: 'Verifying 2 destination(s)...' }),
        of(JOB, progress('Verifying', 5 * MB, { elapsedSecs: 9 })),
        of(JOB, { type: 'fileVerified', relPath: 'A/c1.mov', destPath: '/d/A/c1.mov', verified: true }),
      ],
      2500,
      en,
    );
    expect(cards.get(JOB)).toMatchObject({ phase: 'Verifying', completedBytes: 5 * MB, currentFile: '[OK] A/c1.mov → c1.mov' });
  });

  it('answers the same cards when no event changed one, so nothing is drawn again', () => {
    const done = applyOffloadEvents(base, [of(JOB, { type: 'complete', totalFiles: 1, totalBytes: MB, durationSecs: 3 })], 100, en);
    // Late reports of a run that has ended change nothing.
    const late = [of(JOB, copying(2 * MB)), of(JOB, started('A/c2.mov')), of(JOB, copying(3 * MB))];
    expect(applyOffloadEvents(done, late, 200, en)).toBe(done);
  });
});
