// Live job cards: one record per job id seen in this page's life, built from the
// "offload-event" stream. Everything here is pure: the jobs view feeds events and
// the current time in, and performs the chimes, notifications and reloads that
// `eventSignals` names.
import type { Dictionary } from '../i18n';
import { baseName } from '../format';
import type { NotificationKind, SoundKind } from '../notify';
import { isActivePhase, isTerminalPhase, phaseInfo, statusColor, statusLabel } from './status';

/**
 * What one destination holds at the end of a run, as the `complete` event
 * tells it from the job's copy tasks (the counts of the job list and the
 * report).
 */
export interface DestinationFigures {
  path: string;
  totalCopies: number;
  completedCopies: number;
  failedCopies: number;
  pendingCopies: number;
  totalBytes: number;
  completedBytes: number;
  sealed: boolean;
}

export const SNAPSHOT_INTERVAL_MS = 2000;
export const SPEED_TIMELINE_MAX = 240;

export interface SpeedSample {
  phase: string;
  speed: number;
}

export interface JobCardState {
  jobId: string;
  name: string;
  phase: string;
  phaseMessage: string;
  currentFile: string;
  completedFiles: number;
  totalFiles: number;
  completedBytes: number;
  totalBytes: number;
  elapsedSecs: number;
  /**
   * Wall-clock time at which `elapsedSecs` was last set while the run went on,
   * or 0 when the time does not run on (before the first report, while paused,
   * after the end). A phase that reports no progress of its own (transcoding,
   * sealing) still shows its time passing.
   */
  elapsedAt: number;
  warnings: string[];
  error: string | null;
  mhlPaths: string[];
  durationSecs: number;
  startedAt: number;
  /**
   * `elapsedSecs` and `completedBytes` of the current phase's first figures:
   * the rate of the phase is measured from there, never from a phase start
   * that no figure marked.
   */
  phaseStartedElapsedSecs: number;
  phaseStartedBytes: number;
  /**
   * The latest progress the 2 s rule held back, if any: a run that ends
   * without a `complete` (a failure, a termination) shows the figures it
   * last reported, not older ones.
   */
  heldProgress: ProgressFigures | null;
  lastBytesSnapshot: number;
  lastSnapshotTime: number;
  currentSpeed: number;
  isPaused: boolean;
  speedTimeline: SpeedSample[];
  failedFiles: number;
  /** The job's stored status from `complete` ("completed_with_errors", ...), or '' before it. */
  status: string;
  /** Each destination's account from `complete`, in the job's order. */
  destinations: DestinationFigures[];
  sourceReleased: boolean;
  sourceReleasedPath: string;
}

export interface ProgressFigures {
  completedFiles: number;
  totalFiles: number;
  completedBytes: number;
  totalBytes: number;
}

export type JobCards = ReadonlyMap<string, JobCardState>;

export function newJobCard(jobId: string, name: string, now: number): JobCardState {
  return {
    jobId,
    name,
    phase: 'PreFlight',
    phaseMessage: 'Starting...',
    currentFile: '',
    completedFiles: 0,
    totalFiles: 0,
    completedBytes: 0,
    totalBytes: 0,
    elapsedSecs: 0,
    elapsedAt: 0,
    warnings: [],
    error: null,
    mhlPaths: [],
    durationSecs: 0,
    startedAt: now,
    phaseStartedElapsedSecs: 0,
    phaseStartedBytes: 0,
    heldProgress: null,
    lastBytesSnapshot: 0,
    lastSnapshotTime: now,
    currentSpeed: 0,
    isPaused: false,
    speedTimeline: [],
    failedFiles: 0,
    status: '',
    destinations: [],
    sourceReleased: false,
    sourceReleasedPath: '',
  };
}

/** An event as it arrives: tagged by `type`, every other field read with care. */
export type RawOffloadEvent = { type: string } & Record<string, unknown>;

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/** Reads an "offload-event" payload; anything without a job id and a tagged event is dropped. */
export function asOffloadEnvelope(payload: unknown): { jobId: string; event: RawOffloadEvent } | null {
  if (!isRecord(payload) || typeof payload.jobId !== 'string' || payload.jobId === '') return null;
  const event = payload.event;
  if (!isRecord(event) || typeof event.type !== 'string') return null;
  return { jobId: payload.jobId, event: event as RawOffloadEvent };
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/**
 * Removes the warnings that an earlier failed attempt of this file left, once
 * the file is copied or verified again.
 */
export function dropRetriedWarnings(warnings: readonly string[], relPath: string): string[] {
  const prefixes = [
    `Verify failed: ${relPath} -`,
    `Copy failed for ${relPath}:`,
    `Primary copy failed for ${relPath}:`,
    `Cascade failed for ${relPath}:`,
  ];
  return warnings.filter((w) => !prefixes.some((p) => w.startsWith(p)));
}

function figuresOf(e: RawOffloadEvent): ProgressFigures {
  return {
    completedFiles: num(e.completedFiles),
    totalFiles: num(e.totalFiles),
    completedBytes: num(e.completedBytes),
    totalBytes: num(e.totalBytes),
  };
}

/**
 * The figures of a report within the phase the card shows: never a lower
 * completed count than `shown`, so a late or stale report does not take the
 * card back.
 */
function notBelow(figures: ProgressFigures, shown: ProgressFigures): ProgressFigures {
  return {
    ...figures,
    completedFiles: Math.max(figures.completedFiles, shown.completedFiles),
    completedBytes: Math.max(figures.completedBytes, shown.completedBytes),
  };
}

function destinationsOf(v: unknown): DestinationFigures[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isRecord).map((d) => ({
    path: text(d.path),
    totalCopies: num(d.totalCopies),
    completedCopies: num(d.completedCopies),
    failedCopies: num(d.failedCopies),
    pendingCopies: num(d.pendingCopies),
    totalBytes: num(d.totalBytes),
    completedBytes: num(d.completedBytes),
    sealed: d.sealed === true,
  }));
}

function applyProgress(card: JobCardState, e: RawOffloadEvent, now: number): JobCardState {
  if (card.isPaused) return card;
  const phase = text(e.phase);
  const newPhase = phase !== card.phase;
  // Within the phase the card shows, the completed figures only grow: what
  // the card showed, or held back, stays the least it shows.
  const figures = newPhase ? figuresOf(e) : notBelow(notBelow(figuresOf(e), card), card.heldProgress ?? card);
  const { completedBytes, totalBytes } = figures;
  // The first figures of a phase (after its phaseChanged left the counters
  // at zero) show at once, not only 2 s later; the phase's rate is measured
  // from them, so the bytes they hold (copies proven before the phase, say)
  // are never taken for a speed.
  const first = newPhase || (card.totalFiles === 0 && card.totalBytes === 0);
  let c = card;
  if (first) {
    c = {
      ...c,
      lastBytesSnapshot: completedBytes,
      lastSnapshotTime: now,
      currentSpeed: 0,
      phaseStartedElapsedSecs: num(e.elapsedSecs),
      phaseStartedBytes: completedBytes,
    };
    if (newPhase) c.phaseMessage = text(e.message);
  } else {
    const due = now - c.lastSnapshotTime >= SNAPSHOT_INTERVAL_MS;
    const finished = totalBytes > 0 && completedBytes >= totalBytes;
    if (!due && !finished) return { ...card, heldProgress: figures };
  }
  const interval = Math.max(0, (now - c.lastSnapshotTime) / 1000);
  const delta = completedBytes - c.lastBytesSnapshot;
  c = {
    ...c,
    ...figures,
    phase,
    elapsedSecs: num(e.elapsedSecs),
    elapsedAt: now,
    heldProgress: null,
  };
  const message = text(e.message);
  if (message !== '') c.phaseMessage = message;
  if (!first && interval > 0) {
    const speed = Math.max(0, delta / interval);
    c.currentSpeed = speed;
    if (speed > 0) c.speedTimeline = [...c.speedTimeline, { phase, speed }].slice(-SPEED_TIMELINE_MAX);
  }
  c.lastBytesSnapshot = completedBytes;
  c.lastSnapshotTime = now;
  return c;
}

/**
 * Events that move a run's figures on. Once a card has reached its end
 * (complete, failed or terminated), a late one of these, which the run sent
 * before its end but which arrived after it, no longer changes the card: the
 * card keeps the figures of its end, whatever the order of the last events.
 */
const PROGRESS_EVENTS: ReadonlySet<string> = new Set([
  'phaseChanged',
  'jobProgress',
  'sourceHashCompleted',
  'fileCopyStarted',
  'fileCopyCompleted',
  'fileVerified',
  'proxyTranscodeStarted',
  'proxyTranscodeCompleted',
  'paused',
  'resumed',
]);

function applyToCard(card: JobCardState, e: RawOffloadEvent, now: number, t: Dictionary): JobCardState {
  if (isTerminalPhase(card.phase) && PROGRESS_EVENTS.has(e.type)) {
    // Only a name that the card still lacks is taken.
    const name = e.type === 'phaseChanged' ? text(e.name) : '';
    return card.name === '' && name !== '' ? { ...card, name } : card;
  }
  switch (e.type) {
    case 'phaseChanged': {
      const phase = text(e.phase);
      // A new step of the phase the card shows keeps its figures; its speed
      // is measured afresh.
      const reached = (card.heldProgress ?? card).completedBytes;
      let c: JobCardState = { ...card, currentSpeed: 0, lastBytesSnapshot: reached, lastSnapshotTime: now };
      if (phase !== card.phase) {
        c = {
          ...c,
          completedFiles: 0,
          totalFiles: 0,
          completedBytes: 0,
          totalBytes: 0,
          currentSpeed: 0,
          lastBytesSnapshot: 0,
          lastSnapshotTime: now,
          phaseStartedElapsedSecs: c.elapsedSecs,
          phaseStartedBytes: 0,
          heldProgress: null,
        };
      }
      const name = text(e.name);
      return { ...c, phase, phaseMessage: text(e.message), name: c.name === '' && name !== '' ? name : c.name };
    }
    // The counters of hashing and copying come from their progress
    // reports alone, whose files and bytes go together: a file event shows
    // its file at once.
    case 'sourceHashCompleted':
      return { ...card, currentFile: `[HASH] ${text(e.relPath)}` };
    case 'fileCopyStarted':
      return { ...card, currentFile: text(e.relPath), warnings: dropRetriedWarnings(card.warnings, text(e.relPath)) };
    case 'fileCopyCompleted':
      return {
        ...card,
        currentFile: `[COPIED] ${text(e.relPath)}`,
        warnings: dropRetriedWarnings(card.warnings, text(e.relPath)),
      };
    case 'fileVerified': {
      const relPath = text(e.relPath);
      const destPath = text(e.destPath);
      const verified = e.verified === true;
      const detail = text(e.mismatchDetail);
      const currentFile = `${verified ? '[OK]' : '[FAIL]'} ${relPath}${destPath !== '' ? ` → ${baseName(destPath)}` : ''}`;
      let warnings = card.warnings;
      if (verified) warnings = dropRetriedWarnings(warnings, relPath);
      else if (detail !== '') warnings = [...dropRetriedWarnings(warnings, relPath), `Verify failed: ${relPath} - ${detail}`];
      return { ...card, currentFile, warnings };
    }
    case 'proxyTranscodeStarted': {
      const index = num(e.fileIndex);
      const total = num(e.totalFiles);
      return {
        ...card,
        phase: 'Transcoding',
        currentFile: `[PROXY] ${text(e.relPath)}`,
        completedFiles: index,
        totalFiles: total,
        phaseMessage: `Transcoding ${index + 1}/${total}`,
        currentSpeed: 0,
      };
    }
    case 'proxyTranscodeCompleted': {
      const index = num(e.fileIndex);
      const total = num(e.totalFiles);
      return {
        ...card,
        phase: 'Transcoding',
        currentFile: `[PROXY OK] ${text(e.relPath)}`,
        completedFiles: index + 1,
        totalFiles: total,
        phaseMessage: `Transcoded ${index + 1}/${total}`,
        currentSpeed: 0,
      };
    }
    case 'jobProgress':
      return applyProgress(card, e, now);
    case 'warning':
      return { ...card, warnings: [...card.warnings, text(e.message)] };
    case 'sourceReleased':
      return { ...card, sourceReleased: true, sourceReleasedPath: text(e.sourcePath) };
    case 'complete': {
      const failed = Math.max(0, num(e.failedFiles));
      const totalFiles = num(e.totalFiles);
      const totalBytes = num(e.totalBytes);
      // What the job holds at its end: the files all of whose copies were
      // made, and their bytes (a run that does not tell them: every file
      // but the failed ones, and all the bytes of a run without failures).
      const completedFiles = typeof e.completedFiles === 'number' ? num(e.completedFiles) : Math.max(0, totalFiles - failed);
      const completedBytes = typeof e.completedBytes === 'number' ? num(e.completedBytes) : failed > 0 ? card.completedBytes : totalBytes;
      const mhlPaths = Array.isArray(e.mhlPaths) ? e.mhlPaths.filter((p): p is string => typeof p === 'string') : [];
      const destinations = destinationsOf(e.destinations);
      // With the destinations' accounts the failures are told as what they
      // are: copies.
      const failedText = destinations.length > 0 ? t.jobs.copiesFailed : t.jobs.filesFailed;
      return {
        ...card,
        phase: failed > 0 ? 'Failed' : 'Complete',
        phaseMessage: failed > 0 ? `${failed} ${failedText}` : t.jobs.phaseOffloadComplete,
        failedFiles: failed,
        status: text(e.status),
        destinations,
        completedFiles,
        totalFiles,
        completedBytes,
        totalBytes,
        heldProgress: null,
        durationSecs: num(e.durationSecs),
        // The run's time covers every phase it ran, also those after the last
        // progress report: the back end's measure of the whole run, else the
        // time counted on here.
        elapsedSecs: num(e.durationSecs) > 0 ? Math.max(card.elapsedSecs, num(e.durationSecs)) : shownElapsedSecs(card, now),
        elapsedAt: 0,
        mhlPaths,
        currentSpeed: 0,
      };
    }
    case 'error': {
      const message = text(e.message);
      return {
        ...card,
        ...(card.heldProgress ?? {}),
        heldProgress: null,
        phase: 'Failed',
        error: message,
        phaseMessage: message,
        currentSpeed: 0,
        elapsedSecs: shownElapsedSecs(card, now),
        elapsedAt: 0,
      };
    }
    case 'fileSkipped':
      return { ...card, warnings: [...card.warnings, `${t.jobs.skippedFiles}: ${text(e.relPath)} (${text(e.reason)})`] };
    case 'duplicateConflict':
      return {
        ...card,
        warnings: [
          ...card.warnings,
          `${t.jobs.conflicts}: ${text(e.relPath)} — src:${text(e.sourceHash).slice(0, 8)}… vs dest:${text(e.destHash).slice(0, 8)}…`,
        ],
      };
    case 'paused':
      return {
        ...card,
        isPaused: true,
        phaseMessage: t.jobs.phasePaused,
        currentSpeed: 0,
        elapsedSecs: shownElapsedSecs(card, now),
        elapsedAt: 0,
      };
    case 'resumed':
      return {
        ...card,
        isPaused: false,
        phaseMessage: t.jobs.phaseResumed,
        lastBytesSnapshot: card.completedBytes,
        lastSnapshotTime: now,
        currentSpeed: 0,
        elapsedAt: card.elapsedSecs > 0 ? now : 0,
      };
    case 'terminated':
      return {
        ...card,
        ...(card.heldProgress ?? {}),
        heldProgress: null,
        phase: 'Terminated',
        phaseMessage: t.jobs.phaseTerminated,
        currentSpeed: 0,
        isPaused: false,
        elapsedSecs: shownElapsedSecs(card, now),
        elapsedAt: 0,
      };
    default:
      return card;
  }
}

/**
 * Applies one event to the cards and answers the new cards; the job's card is
 * created (with an empty name) when the job has none yet.
 */
export function applyOffloadEvent(cards: JobCards, jobId: string, event: RawOffloadEvent, now: number, t: Dictionary): JobCards {
  const card = cards.get(jobId) ?? newJobCard(jobId, '', now);
  const next = new Map(cards);
  next.set(jobId, applyToCard(card, event, now, t));
  return next;
}

/** One event of the "offload-event" stream, with its job. */
export interface OffloadEnvelope {
  jobId: string;
  event: RawOffloadEvent;
}

/**
 * Whether `next`, the job's event after `progress`, restates the progress
 * report in full: a report of the same phase, with a message when that one
 * had one and without one when it had none (the window's rule for leaving
 * reports out). Drawn together, the earlier one shows nothing the later one
 * does not.
 */
function restates(progress: RawOffloadEvent, next: RawOffloadEvent): boolean {
  return (
    next.type === 'jobProgress' &&
    text(next.phase) === text(progress.phase) &&
    (text(next.message) !== '') === (text(progress.message) !== '')
  );
}

/**
 * Applies the events that arrived together, in their order, and answers the
 * new cards (the same cards when none changed). Of a job's progress reports in
 * a row, each one that the next one restates is passed over: the cards show
 * the latest figures, whether or not the window had already left the earlier
 * reports out.
 */
export function applyOffloadEvents(cards: JobCards, events: readonly OffloadEnvelope[], now: number, t: Dictionary): JobCards {
  const skip = new Array<boolean>(events.length).fill(false);
  const lastProgress = new Map<string, number>();
  events.forEach(({ jobId, event }, i) => {
    const before = lastProgress.get(jobId);
    if (before !== undefined && restates(events[before].event, event)) skip[before] = true;
    if (event.type === 'jobProgress') lastProgress.set(jobId, i);
    else lastProgress.delete(jobId);
  });
  let next: Map<string, JobCardState> | null = null;
  events.forEach(({ jobId, event }, i) => {
    if (skip[i]) return;
    const current = next ?? cards;
    const card = current.get(jobId);
    const changed = applyToCard(card ?? newJobCard(jobId, '', now), event, now, t);
    if (card === changed) return;
    next ??= new Map(cards);
    next.set(jobId, changed);
  });
  return next ?? cards;
}

/** What an event asks of the jobs view besides changing its card. */
export interface EventSignals {
  sound: SoundKind | null;
  notification: { kind: NotificationKind; body: string } | null;
  /** The source-released notice opens with this volume name. */
  releasedVolume: string | null;
  reloadList: boolean;
}

export function eventSignals(event: RawOffloadEvent, t: Dictionary): EventSignals {
  const none: EventSignals = { sound: null, notification: null, releasedVolume: null, reloadList: false };
  switch (event.type) {
    case 'warning':
      return { ...none, sound: 'warning' };
    case 'sourceReleased': {
      const name = baseName(text(event.sourcePath));
      return {
        ...none,
        sound: 'sourceReleased',
        notification: { kind: 'sourceReleased', body: `Source released: ${name}` },
        releasedVolume: name,
      };
    }
    case 'complete': {
      const failed = Math.max(0, num(event.failedFiles));
      return failed > 0
        ? { ...none, sound: 'taskFailed', notification: { kind: 'taskFailed', body: `${failed} files failed` }, reloadList: true }
        : { ...none, sound: 'taskComplete', notification: { kind: 'taskComplete', body: t.jobs.phaseOffloadComplete }, reloadList: true };
    }
    case 'error':
      return {
        ...none,
        sound: 'taskFailed',
        notification: { kind: 'taskFailed', body: text(event.message) || 'Offload failed' },
        reloadList: true,
      };
    case 'terminated':
      return { ...none, reloadList: true };
    default:
      return none;
  }
}

/** A started job shows its card at once; when its first events came first, only its name is set. */
export function registerStartedJob(cards: JobCards, jobId: string, name: string, now: number): JobCards {
  const next = new Map(cards);
  const existing = cards.get(jobId);
  next.set(jobId, existing ? { ...existing, name } : newJobCard(jobId, name, now));
  return next;
}

export function activeCardCount(cards: JobCards): number {
  let n = 0;
  for (const card of cards.values()) if (isActivePhase(card.phase)) n += 1;
  return n;
}

/** Cards newest first. */
export function cardsInOrder(cards: JobCards): JobCardState[] {
  return [...cards.values()].sort((a, b) => b.startedAt - a.startedAt);
}

/** The name shown for a job: its own, or "Offload " and the start of its id. */
export function displayName(name: string, jobId: string): string {
  return name !== '' ? name : `Offload ${jobId.slice(0, 8)}…`;
}

// Figures of a card.

/** The copies of a finished card's destinations, summed as the job list sums them; null without accounts. */
export function copyTotals(card: JobCardState): Omit<DestinationFigures, 'path' | 'sealed'> | null {
  if (card.destinations.length === 0) return null;
  const sum = (key: keyof Omit<DestinationFigures, 'path' | 'sealed'>) => card.destinations.reduce((n, d) => n + d[key], 0);
  return {
    totalCopies: sum('totalCopies'),
    completedCopies: sum('completedCopies'),
    failedCopies: sum('failedCopies'),
    pendingCopies: sum('pendingCopies'),
    totalBytes: sum('totalBytes'),
    completedBytes: sum('completedBytes'),
  };
}

/**
 * One destination's line on a finished card: its folder's name, its copies
 * made of all, and whether it was sealed, or how many failed and wait.
 */
export function destinationLine(d: DestinationFigures, t: Dictionary): string {
  const parts = [`${baseName(d.path)} ${d.completedCopies}/${d.totalCopies} ${t.common.copies}`];
  if (d.sealed) parts.push(t.jobs.destSealed);
  if (d.failedCopies > 0) parts.push(`${d.failedCopies} ${t.jobs.failed}`);
  if (d.pendingCopies > 0) parts.push(`${d.pendingCopies} ${t.jobs.destPending}`);
  return parts.join(' · ');
}

/**
 * The word of a card's badge: Paused while a run is paused, the job's
 * stored status (as its row in the list says it) once the run told it,
 * else the phase.
 */
export function cardBadge(card: JobCardState, t: Dictionary): string {
  const active = isActivePhase(card.phase);
  if (active && card.isPaused) return t.jobs.statusPaused;
  if (!active && card.status !== '') return statusLabel(card.status, t);
  return phaseInfo(card.phase, t).label;
}

/**
 * The colour of a card's badge and bar: the stored status's once the run
 * told it (a run that ended with warnings is not drawn as a clean one under
 * its "completed with errors"), else the phase's.
 */
export function cardColor(card: JobCardState, t: Dictionary): string {
  if (!isActivePhase(card.phase) && card.status !== '') return statusColor(card.status);
  return phaseInfo(card.phase, t).color;
}

/** What failed on a finished card: its copies when the run told its destinations' accounts, else its files. */
export function failedSummary(card: JobCardState, t: Dictionary): string {
  const copies = copyTotals(card);
  const [failed, made, word] = copies
    ? [copies.failedCopies, copies.completedCopies, t.jobs.copiesFailed]
    : [card.failedFiles, card.completedFiles, t.jobs.filesFailed];
  return made > 0 ? `${failed} ${word}, ${made} ${t.jobs.filesSucceeded}` : `${failed} ${word}`;
}

export function progressPercent(card: JobCardState): number {
  // A completed run is complete, whatever counters its last events left.
  if (card.phase === 'Complete') return 100;
  // A finished run with its destinations' accounts: the copies made, as the
  // job list shows them.
  const copies = isTerminalPhase(card.phase) ? copyTotals(card) : null;
  if (copies && copies.totalBytes > 0) return (copies.completedBytes / copies.totalBytes) * 100;
  if (card.totalBytes > 0) return (card.completedBytes / card.totalBytes) * 100;
  if (card.totalFiles > 0) return (card.completedFiles / card.totalFiles) * 100;
  return 0;
}

/**
 * Seconds since the run started as shown at `now`: the back end's last figure,
 * counted on by the wall clock while the run goes on.
 */
export function shownElapsedSecs(card: JobCardState, now: number): number {
  if (card.elapsedAt <= 0 || card.isPaused || !isActivePhase(card.phase)) return card.elapsedSecs;
  return card.elapsedSecs + Math.max(0, now - card.elapsedAt) / 1000;
}

/** Seconds since the current phase's first figures. */
export function phaseSeconds(card: JobCardState): number {
  return Math.max(0, card.elapsedSecs - card.phaseStartedElapsedSecs);
}

/**
 * The phase's rate measured since its first figures: 0 until a later report
 * moved both the time and the bytes on.
 */
export function averageRate(card: JobCardState): number {
  const seconds = phaseSeconds(card);
  const bytes = card.completedBytes - card.phaseStartedBytes;
  return bytes > 0 && seconds > 0 ? bytes / seconds : 0;
}

/**
 * Remaining seconds of the phase at its rate measured so far, or null while no
 * rate has been measured (at the phase's start) and once nothing remains
 * (rather than a last "1s").
 */
export function etaSeconds(card: JobCardState): number | null {
  const rate = averageRate(card);
  const remaining = card.totalBytes - card.completedBytes;
  if (!isActivePhase(card.phase) || rate <= 0 || remaining <= 0) return null;
  return remaining / rate;
}
