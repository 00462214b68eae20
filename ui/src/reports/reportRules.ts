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
