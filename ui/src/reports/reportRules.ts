// The pure rules of the reports view: status pills, the hash columns of a job
// detail, and where and in which format an export is written.
import type { AppSettings, TaskDetail } from '../bridge/types';

export type HashField = 'hashXxh64' | 'hashSha256' | 'hashMd5' | 'hashXxh128' | 'hashXxh3';

export const HASH_COLUMNS: readonly { field: HashField; heading: string }[] = [
  { field: 'hashXxh64', heading: 'XXH64' },
  { field: 'hashSha256', heading: 'SHA-256' },
  { field: 'hashMd5', heading: 'MD5' },
  { field: 'hashXxh128', heading: 'XXH128' },
  { field: 'hashXxh3', heading: 'XXH3' },
];

/** The hash columns that at least one task fills, in the table's fixed order. */
export function presentHashColumns(tasks: readonly TaskDetail[]): { field: HashField; heading: string }[] {
  return HASH_COLUMNS.filter(({ field }) => tasks.some((task) => typeof task[field] === 'string' && task[field] !== ''));
}

// Path components as a path library counts them: repeated and trailing
// separators and "." parts do not count.
const components = (path: string): string[] => path.split('/').filter((part) => part !== '' && part !== '.');

/**
 * The destination folder one copy was written into (the drive's folder the
 * job copied to): its destination path less as many trailing components as
 * its source file lies below the job's source folder, or the copy's own
 * folder when the source does not lie below it.
 */
export function destinationRoot(jobSource: string, taskSource: string, destPath: string): string {
  const base = components(jobSource);
  const source = components(taskSource);
  const dest = components(destPath);
  const below = source.length > base.length && base.every((part, i) => source[i] === part);
  const keep = Math.max(0, dest.length - (below ? source.length - base.length : 1));
  const root = dest.slice(0, keep).join('/');
  return destPath.startsWith('/') ? `/${root}` : root;
}

/** The destination cell of a copy: its destination folder, "—" when there is none. */
export function destinationShown(jobSource: string, task: Pick<TaskDetail, 'sourcePath' | 'destPath'>): string {
  if (task.destPath === '') return '—';
  return destinationRoot(jobSource, task.sourcePath, task.destPath) || '—';
}

/** The first 16 characters of a digest and "…" (also for a shorter digest). */
export function shortDigest(digest: string): string {
  return `${digest.slice(0, 16)}…`;
}

const JOB_CLASSES: Readonly<Record<string, string>> = {
  completed: 'report-status--ok',
  completed_with_errors: 'report-status--error',
  failed: 'report-status--error',
  error: 'report-status--error',
  terminated: 'report-status--error',
  copying: 'report-status--active',
  verifying: 'report-status--active',
  paused: 'report-status--paused',
};

const FILE_CLASSES: Readonly<Record<string, string>> = {
  completed: 'report-status--ok',
  copying: 'report-status--active',
  verifying: 'report-status--active',
  paused: 'report-status--paused',
  pending: 'report-status--pending',
  skipped: 'report-status--pending',
};

const own = (table: Readonly<Record<string, string>>, key: string) =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

export function jobStatusClass(status: string): string {
  return `report-status ${own(JOB_CLASSES, status) ?? 'report-status--pending'}`;
}

export function fileStatusClass(status: string): string {
  return `report-status ${own(FILE_CLASSES, status) ?? 'report-status--error'}`;
}

export type ReportFormat = 'html' | 'txt';

export type ExportSubject = { kind: 'day'; date: string } | { kind: 'job'; jobId: string };

export interface ExportPlan {
  format: ReportFormat;
  defaultName: string;
  /** Ask with the save dialog (in the shell); otherwise `outputPath` is the target. */
  ask: boolean;
  outputPath: string;
}

/** The format of the settings: "txt" when so chosen, else HTML. */
export function settingsFormat(report: Partial<AppSettings['report']> | null): ReportFormat {
  return report?.exportFormat === 'txt' ? 'txt' : 'html';
}

export function defaultReportName(subject: ExportSubject, format: ReportFormat): string {
  return subject.kind === 'day'
    ? `korvel-day-report-${subject.date}.${format}`
    : `korvel-job-report-${subject.jobId.slice(0, 8)}.${format}`;
}

/** A folder and a file name with exactly one separator between them. */
export function joinPath(folder: string, name: string): string {
  return `${folder.replace(/[/\\]+$/, '')}/${name}`;
}

/**
 * Where an export goes. With no export folder, or when the settings ask each
 * time, the save dialog asks (outside the shell the target is under /tmp).
 */
export function planExport(subject: ExportSubject, report: Partial<AppSettings['report']> | null, inShell: boolean): ExportPlan {
  const format = settingsFormat(report);
  const defaultName = defaultReportName(subject, format);
  const folder = typeof report?.defaultExportPath === 'string' ? report.defaultExportPath : '';
  const ask = folder === '' || report?.askPathEachTime === true;
  if (!ask) return { format, defaultName, ask: false, outputPath: joinPath(folder, defaultName) };
  return { format, defaultName, ask: inShell, outputPath: inShell ? '' : `/tmp/${defaultName}` };
}

/** A chosen file that ends in ".txt" or ".html" is written in that format; any other keeps the settings' one. */
export function formatForPath(path: string, fallback: ReportFormat): ReportFormat {
  const lower = path.toLowerCase();
  if (lower.endsWith('.txt')) return 'txt';
  if (lower.endsWith('.html') || lower.endsWith('.htm')) return 'html';
  return fallback;
}
