// The vocabulary of job statuses (history rows) and of offload phases (live cards).
import type { Dictionary } from '../i18n';

interface StatusEntry {
  label: (t: Dictionary) => string;
  color: string;
  badge: string | null;
}

const STATUSES: Readonly<Record<string, StatusEntry>> = {
  completed: { label: (t) => t.jobs.statusCompleted, color: '#22c55e', badge: '--completed' },
  completed_with_errors: { label: (t) => t.jobs.statusCompletedWithErrors, color: '#ef4444', badge: '--failed' },
  copying: { label: (t) => t.jobs.statusCopying, color: '#3b82f6', badge: '--active' },
  verifying: { label: (t) => t.jobs.statusVerifying, color: '#3b82f6', badge: '--active' },
  failed: { label: (t) => t.jobs.statusFailed, color: '#ef4444', badge: '--failed' },
  error: { label: (t) => t.jobs.statusError, color: '#ef4444', badge: '--failed' },
  pending: { label: (t) => t.jobs.statusPending, color: '#f59e0b', badge: '--pending' },
  paused: { label: (t) => t.jobs.statusPaused, color: '#f59e0b', badge: '--paused' },
  terminated: { label: (t) => t.jobs.statusTerminated, color: '#dc2626', badge: '--terminated' },
  skipped: { label: (t) => t.jobs.skippedFiles, color: '#a3a3a3', badge: '--completed' },
  conflict: { label: (t) => t.jobs.conflicts, color: '#f97316', badge: '--pending' },
};

function entry(status: string): StatusEntry | undefined {
  return Object.prototype.hasOwnProperty.call(STATUSES, status) ? STATUSES[status] : undefined;
}

export function statusLabel(status: string, t: Dictionary): string {
  return entry(status)?.label(t) ?? status.toUpperCase();
}

export function statusColor(status: string): string {
  return entry(status)?.color ?? '#71717a';
}

export function statusBadgeClass(status: string): string {
  const badge = entry(status)?.badge;
  return badge ? `status-badge status-badge${badge}` : 'status-badge';
}

export type OffloadPhase =
  | 'PreFlight'
  | 'SourceVerify'
  | 'Copying'
  | 'Cascading'
  | 'Verifying'
  | 'Transcoding'
  | 'CloudSync'
  | 'Sealing'
  | 'Complete'
  | 'Failed'
  | 'Terminated';

const PHASES: Readonly<Record<OffloadPhase, { label: (t: Dictionary) => string; color: string }>> = {
  PreFlight: { label: (t) => t.jobs.phasePreFlight, color: '#ff9800' },
  SourceVerify: { label: (t) => t.jobs.phaseSourceVerify, color: '#9c27b0' },
  Copying: { label: (t) => t.jobs.phaseCopying, color: '#2196f3' },
  Cascading: { label: (t) => t.jobs.phaseCascading, color: '#ff5722' },
  Verifying: { label: (t) => t.jobs.phaseVerifying, color: '#00bcd4' },
  Transcoding: { label: () => 'Transcoding', color: '#e91e63' },
  CloudSync: { label: () => 'Syncing', color: '#0ea5e9' },
  Sealing: { label: (t) => t.jobs.phaseSealing, color: '#3f51b5' },
  Complete: { label: (t) => t.jobs.phaseComplete, color: '#4caf50' },
  Failed: { label: (t) => t.jobs.phaseFailed, color: '#f44336' },
  Terminated: { label: (t) => t.jobs.statusTerminated, color: '#dc2626' },
};

/** Colour used for a phase that has no entry of its own. */
export const FALLBACK_PHASE_COLOR = '#3b82f6';

export function isKnownPhase(phase: string): phase is OffloadPhase {
  return Object.prototype.hasOwnProperty.call(PHASES, phase);
}

/** Label and colour of a phase; an unknown phase shows its own name in the accent colour. */
export function phaseInfo(phase: string, t: Dictionary): { label: string; color: string } {
  if (!isKnownPhase(phase)) return { label: phase, color: FALLBACK_PHASE_COLOR };
  const p = PHASES[phase];
  return { label: p.label(t), color: p.color };
}

export function isTerminalPhase(phase: string): boolean {
  return phase === 'Complete' || phase === 'Failed' || phase === 'Terminated';
}

export function isActivePhase(phase: string): boolean {
  return !isTerminalPhase(phase);
}
