// One job of the job database that has no live card in this page.
import type { CSSProperties } from 'react';
import type { JobInfo } from '../bridge/types';
import { formatBytes } from '../format';
import { useI18n } from '../i18n';
import { displayName } from './cards';
import { ChevronIcon } from './icons';
import { statusBadgeClass, statusColor, statusLabel } from './status';

interface HistoryRowProps {
  job: JobInfo;
  selected: boolean;
  expanded: boolean;
  onToggleSelect: () => void;
  onToggleExpand: () => void;
  onRecover: () => void;
  onRerun: () => void;
  onSaveAsPreset: () => void;
  onDelete: () => void;
}

const RESUMABLE = ['copying', 'verifying', 'paused'];
const RECOVERABLE = ['pending', 'failed', 'copying', 'verifying', 'paused'];
export const FINISHED = ['completed', 'failed', 'terminated', 'completed_with_errors'];

/**
 * Whether the row offers Recover (a resume): a job stopped before its end, one
 * with failed copies, and one that ended with errors with every copy made (a
 * drive it could not seal, proxies it did not make: the resume finishes them,
 * or says why it cannot).
 */
export function canRecover(job: JobInfo): boolean {
  if (job.status === 'completed_with_errors') return true;
  return (RECOVERABLE.includes(job.status) || job.failedTasks > 0) && job.status !== 'completed' && job.status !== 'terminated';
}

export function HistoryRow(props: HistoryRowProps) {
  const { job, selected, expanded } = props;
  const { t } = useI18n();
  const name = displayName(job.name, job.id);
  const color = statusColor(job.status);
  const percent = Math.min(100, Math.max(0, Number.isFinite(job.progressPercent) ? job.progressPercent : 0));

  const detail = (label: string, value: string, style?: CSSProperties, mono = false) => (
    <div className="job-detail-item">
      <span className="job-detail-label">{label}</span>
      <span className={mono ? 'job-detail-file' : 'job-detail-value'} style={style} title={mono ? value : undefined}>
        {value}
      </span>
    </div>
  );

  return (
    <div className="job-card" data-testid="history-row" data-job-id={job.id} data-status={job.status}>
      <div className="job-info">
        <div className="job-header">
          <div style={{ display: 'flex', alignItems: 'center', gap: 10, minWidth: 0 }}>
            <input
              type="checkbox"
              className="job-checkbox"
              checked={selected}
              onChange={props.onToggleSelect}
              aria-label={name}
              data-testid="row-select"
            />
            <span className="job-name" title={name}>
              {name}
            </span>
            <span className={statusBadgeClass(job.status)} data-testid="history-status">
              {statusLabel(job.status, t)}
            </span>
          </div>
          <div className="job-header-right">
            {RESUMABLE.includes(job.status) && (
              <button
                type="button"
                className="btn-resume"
                title={t.common.recover}
                aria-label={t.common.recover}
                onClick={props.onRecover}
                data-testid="row-resume"
              >
                ▶
              </button>
            )}
            <button
              type="button"
              className={expanded ? 'job-expand-btn job-expand-btn--open' : 'job-expand-btn'}
              title={t.jobs.details}
              aria-label={t.jobs.details}
              aria-expanded={expanded}
              onClick={props.onToggleExpand}
              data-testid="row-expand"
            >
              <ChevronIcon />
            </button>
          </div>
        </div>
        <div className="job-details">
          <div className="job-source" title={job.sourcePath}>
            {job.sourcePath}
          </div>
          <div className="job-stats">
            {job.completedTasks}/{job.totalTasks} {t.common.copies} · {formatBytes(job.copiedBytes)} / {formatBytes(job.totalBytes)}
          </div>
        </div>
        <div className="job-progress">
          <div className="progress-bar">
            <div style={{ width: `${percent}%`, background: color }} />
          </div>
        </div>
      </div>

      {expanded && (
        <div className="job-detail-panel" data-testid="row-detail">
          <div className="job-detail-grid">
            {detail(t.jobs.sourceCard, job.sourcePath, undefined, true)}
            {detail(t.reports.colStatus, statusLabel(job.status, t), { color })}
            {detail(t.reports.colCopies, `${job.completedTasks} / ${job.totalTasks}`)}
            {detail(t.reports.colSize, `${formatBytes(job.copiedBytes)} / ${formatBytes(job.totalBytes)}`)}
            {detail(t.jobs.failed, String(job.failedTasks), job.failedTasks > 0 ? { color: '#ef4444' } : undefined)}
            {detail(t.common.total, `${percent.toFixed(1)}%`)}
          </div>
          <RowActions
            job={job}
            recover
            onRecover={props.onRecover}
            onRerun={props.onRerun}
            onSaveAsPreset={props.onSaveAsPreset}
            onDelete={props.onDelete}
          />
        </div>
      )}
    </div>
  );
}

interface RowActionsProps {
  job: JobInfo;
  /** Whether to offer recovery (a finished live card has its own button). */
  recover: boolean;
  onRecover: () => void;
  onRerun: () => void;
  onSaveAsPreset: () => void;
  onDelete: () => void;
}

/** The actions of a job's row: on the row itself, and on the live card of a job that has finished. */
export function RowActions({ job, recover, onRecover, onRerun, onSaveAsPreset, onDelete }: RowActionsProps) {
  const { t } = useI18n();
  return (
    <div className="job-actions" style={{ marginTop: 12 }} data-testid="row-actions">
      {job.failedTasks > 0 && (
        <span className="failed-badge">
          {job.failedTasks} {t.jobs.failed}
        </span>
      )}
      {recover && canRecover(job) && (
        <button type="button" className="btn-recover" onClick={onRecover} data-testid="row-recover">
          {t.common.recover}
        </button>
      )}
      {FINISHED.includes(job.status) && (
        <>
          <button type="button" className="btn-rerun" onClick={onRerun} data-testid="row-rerun">
            {t.jobs.rerun}
          </button>
          <button type="button" className="btn-save-preset" onClick={onSaveAsPreset} data-testid="row-save-preset">
            {t.jobs.saveAsPreset}
          </button>
        </>
      )}
      <button type="button" className="btn-delete" onClick={onDelete} data-testid="row-delete">
        {t.common.delete}
      </button>
    </div>
  );
}
