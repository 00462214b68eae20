import { describe, expect, it } from 'vitest';
import { dictionaries } from '../../src/i18n';
import { applyOffloadEvent, applyOffloadEvents, type JobCards, type RawOffloadEvent } from '../../src/jobs/cards';
import { CARD_FLUSH_MS, CardEventQueue, type QueuedEvent } from '../../src/jobs/eventQueue';

const { en, zh } = dictionaries;
const MB = 1024 * 1024;

/** A timer that runs only when the test says so. */
function manualTimer() {
  const waits: { run: () => void; ms: number; cancelled: boolean }[] = [];
  return {
    waits,
    schedule: (run: () => void, ms: number) => {
      const w = { run, ms, cancelled: false };
      waits.push(w);
      return w;
    },
    unschedule: (handle: unknown) => {
      (handle as { cancelled: boolean }).cancelled = true;
    },
    fire() {
      for (const w of waits.splice(0)) if (!w.cancelled) w.run();
    },
  };
}

const queued = (jobId: string, event: RawOffloadEvent, now: number, dict = en): QueuedEvent => ({ jobId, event, now, dict });

describe('the event queue of the live cards', () => {
  it('applies what arrived together, in arrival order, once its wait ends', () => {
    const timer = manualTimer();
    const batches: QueuedEvent[][] = [];
    const q = new CardEventQueue((b) => batches.push(b), timer.schedule, timer.unschedule);
    const events = ['a', 'b', 'c'].map((f, i) => queued('job', { type: 'fileCopyStarted', relPath: f }, i));
    for (const e of events) q.push(e);
    expect(batches).toEqual([]);
    expect(timer.waits.map((w) => w.ms)).toEqual([CARD_FLUSH_MS]);
    timer.fire();
    expect(batches).toEqual([events]);
    // The next event starts a wait of its own.
    q.push(queued('job', { type: 'paused' }, 9));
    expect(timer.waits).toHaveLength(1);
    timer.fire();
    expect(batches).toHaveLength(2);
  });

  it('applies at once before another change, and ends the wait', () => {
    const timer = manualTimer();
    const batches: QueuedEvent[][] = [];
    const q = new CardEventQueue((b) => batches.push(b), timer.schedule, timer.unschedule);
    q.flush();
    expect(batches).toEqual([]);
    q.push(queued('job', { type: 'fileCopyStarted', relPath: 'x' }, 1));
    q.flush();
    expect(batches).toHaveLength(1);
    expect(timer.waits[0].cancelled).toBe(true);
    timer.fire();
    expect(batches).toHaveLength(1);
  });

  it('drops what it kept when the view goes away', () => {
    const timer = manualTimer();
    const batches: QueuedEvent[][] = [];
    const q = new CardEventQueue((b) => batches.push(b), timer.schedule, timer.unschedule);
    q.push(queued('job', { type: 'fileCopyStarted', relPath: 'x' }, 1));
    q.stop();
    timer.fire();
    q.flush();
    expect(batches).toEqual([]);
  });
});

describe('a batch of events on the cards', () => {
  it('gives the cards that the events one after the other give, with their own times and languages', () => {
    const progress = (completedBytes: number): RawOffloadEvent => ({
      type: 'jobProgress',
      completedFiles: 1,
      totalFiles: 4,
      completedBytes,
      totalBytes: 400 * MB,
      phase: 'Copying',
      elapsedSecs: completedBytes / MB / 100,
      message: '',
    });
    const batch: QueuedEvent[] = [
      queued('one', { type: 'phaseChanged', phase: 'Copying', message: 'Copying', name: 'A001' }, 0),
      queued('one', progress(10 * MB), 100),
      // Within 2 s of the last snapshot: not taken, as one by one.
      queued('one', progress(20 * MB), 900),
      queued('two', { type: 'terminated' }, 1000, zh),
      queued('one', progress(300 * MB), 2500),
      queued('one', { type: 'complete', totalFiles: 4, totalBytes: 400 * MB, durationSecs: 3, mhlPaths: [], failedFiles: 0 }, 3000, zh),
    ];
    let oneByOne: JobCards = new Map();
    for (const e of batch) oneByOne = applyOffloadEvent(oneByOne, e.jobId, e.event, e.now, e.dict);
    const together = applyOffloadEvents(new Map(), batch);
    expect(together).toEqual(oneByOne);
    expect(together.get('one')).toMatchObject({ phase: 'Complete', phaseMessage: zh.jobs.phaseOffloadComplete, name: 'A001' });
    expect(together.get('two')).toMatchObject({ phase: 'Terminated', phaseMessage: zh.jobs.phaseTerminated });
  });

  it('leaves the cards as they were when the batch is empty', () => {
    const cards: JobCards = new Map();
    expect(applyOffloadEvents(cards, [])).toBe(cards);
  });
});
