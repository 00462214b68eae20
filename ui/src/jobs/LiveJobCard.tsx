// One running or recently finished offload, as its events tell it.
import { useEffect, useState } from 'react';
import type { JobInfo } from '../bridge/types';
import { formatBytes, formatDuration, formatSpeed } from '../format';
import { useI18n } from '../i18n';
import {
  cardBadge,
  cardColor,
  copyTotals,
  destinationLine,
  displayName,
  etaSeconds,
  failedSummary,
  progressPercent,
  shownElapsedSecs,
  type JobCardState,
} from './cards';
import { FINISHED, RowActions } from './HistoryRow';
import { ChevronIcon, PauseIcon, PlayIcon, StopIcon } from './icons';
import { PulseDot } from './PulseDot';
import { SpeedChart } from './SpeedChart';
import { isActivePhase } from './status';

interface LiveJobCardProps {
  card: JobCardState;
  selected: boolean;
  expanded: boolean;
  onToggleSelect: () => void;
  onToggleExpand: () => void;
  onPause: () => void;
  onResume: () => void;
  onTerminate: () => void;
  onRecover: () => void;
  /** The job's history row, once the list holds it; a finished card offers the row's actions. */
  row?: JobInfo;
  onRerun: () => void;
  onSaveAsPreset: () => void;
  onDelete: () => void;
}

/** The wall clock, read again every second while `ticking`. */
function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return undefined;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [ticking]);
  return ticking ? now : Date.now();
}

function cardClass(phase: string): string {
  if (isActivePhase(phase)) return 'job-card job-card--active';
  return phase === 'Complete' ? 'job-card job-card--complete' : 'job-card job-card--failed';
}

export function LiveJobCard(props: LiveJobCardProps) {
  const { card, selected, expanded } = props;
  const { t } = useI18n();
  const active = isActivePhase(card.phase);
  const running = active && !card.isPaused;
  const color = cardColor(card, t);
  const percent = Math.min(100, Math.max(0, progressPercent(card)));
  const eta = etaSeconds(card);
  const name = displayName(card.name, card.jobId);
  const now = useNow(running && card.elapsedAt > 0);
  const elapsed = shownElapsedSecs(card, now);
  const finishedRow = !active && props.row && FINISHED.includes(props.row.status) ? props.row : null;
  // A finished card with its destinations' accounts counts copies, as the
  // job's row in the list does.
  const copies = active ? null : copyTotals(card);

  let stats = copies
    ? `${copies.completedCopies}/${copies.totalCopies} ${t.common.copies} · ${formatBytes(copies.completedBytes)} / ${formatBytes(copies.totalBytes)}`
    : `${card.completedFiles}/${card.totalFiles} ${t.common.files}`;
  if (!copies && card.totalBytes > 0) stats += ` · ${formatBytes(card.completedBytes)} / ${formatBytes(card.totalBytes)}`;
  if (active && card.currentSpeed > 0) stats += ` · ${formatSpeed(card.currentSpeed)}`;
  if (active && eta !== null) stats += ` · ETA ${formatDuration(eta)}`;
  if (elapsed > 0) stats += ` · ${formatDuration(elapsed)}`;

  const detail = (labelText: string, value: string, mono = false) => (
    <div className="job-detail-item">
      <span className="job-detail-label">{labelText}</span>
      <span className={mono ? 'job-detail-file' : 'job-detail-value'} title={mono && value !== '—' ? value : undefined}>
        {value}
      </span>
    </div>
  );

  return (
    <div className={cardClass(card.phase)} data-testid="live-card" data-job-id={card.jobId} data-phase={card.phase} data-paused={card.isPaused}>
      <div className="job-info">
        <div className="job-header">
          <div style={{ display: 'flex', alignItems: 'center', gap: 10, minWidth: 0 }}>
            <input
              type="checkbox"
              className="job-checkbox"
              checked={selected}
              onChange={props.onToggleSelect}
              aria-label={name}
              data-testid="card-select"
            />
            <span className="job-name" title={name} data-testid="card-name">
              {name}
            </span>
            <span
              className="job-phase-badge"
              style={{ color, background: `${color}22`, borderColor: `${color}44` }}
              data-testid="card-phase"
            >
              {running && <PulseDot />}
              {cardBadge(card, t)}
            </span>
          </div>
          <div className="job-header-right">
            {running && (
              <button type="button" className="btn-pause" title={t.jobs.pause} aria-label={t.jobs.pause} onClick={props.onPause} data-testid="card-pause">
                <PauseIcon />
              </button>
            )}
            {active && card.isPaused && (
              <button
                type="button"
                className="btn-resume"
                title={t.jobs.resume}
                aria-label={t.jobs.resume}
                onClick={props.onResume}
                data-testid="card-resume"
              >
                <PlayIcon />
              </button>
            )}
            {active && (
              <button
                type="button"
                className="btn-terminate"
                title={t.jobs.terminate}
                aria-label={t.jobs.terminate}
                onClick={props.onTerminate}
                data-testid="card-terminate"
              >
                <StopIcon />
              </button>
            )}
            <button
              type="button"
              className={expanded ? 'job-expand-btn job-expand-btn--open' : 'job-expand-btn'}
              title={t.jobs.details}
              aria-label={t.jobs.details}
              aria-expanded={expanded}
              onClick={props.onToggleExpand}
              data-testid="card-expand"
            >
              <ChevronIcon />
            </button>
          </div>
        </div>

        <div className={card.currentFile !== '' ? 'job-details job-details--live job-details--with-file' : 'job-details job-details--live'}>
          {card.currentFile !== '' && (
            <div className="job-current-file" title={card.currentFile} data-testid="card-current-file">
              {card.currentFile}
            </div>
          )}
          <div className="job-stats" data-testid="card-stats">
            {stats}
          </div>
        </div>

        <div className="job-progress">
          <div className={active ? 'progress-bar progress-bar--animated' : 'progress-bar'} data-testid="card-progress">
            <div style={{ width: `${percent}%`, background: color }} />
          </div>
        </div>

        {card.phase === 'Complete' && (
          <div className="job-complete-summary" data-testid="card-complete">
            <span className="complete-check">✓</span>
            <span>
              {card.completedFiles} {t.jobs.filesCopiedIn} {formatDuration(card.durationSecs > 0 ? card.durationSecs : elapsed)}
              {card.totalBytes > 0 && ` — ${formatBytes(card.totalBytes)} ${t.common.total}`}
            </span>
            {card.mhlPaths.length > 0 && <span className="mhl-badge">MHL</span>}
          </div>
        )}

        {card.phase === 'Failed' && card.failedFiles > 0 && (
          <div className="job-failed-summary" data-testid="card-failed">
            <span className="failed-icon">✕</span>
            <span>
              {failedSummary(card, t)}
            </span>
            <button type="button" className="btn-recover" onClick={props.onRecover} data-testid="card-recover">
              {t.common.recover}
            </button>
          </div>
        )}

        {copies && (
          <div className="job-destinations" data-testid="card-destinations">
            {card.destinations.map((d, i) => (
              <div
                key={i}
                className={`job-destination${d.failedCopies > 0 ? ' job-destination--failed' : d.sealed ? ' job-destination--sealed' : ''}`}
                title={d.path}
                data-testid="card-destination"
              >
                {destinationLine(d, t)}
              </div>
            ))}
          </div>
        )}

        {card.error && (
          <div className="job-error-msg" data-testid="card-error">
            {card.error}
          </div>
        )}
        {card.phase === 'Failed' && card.failedFiles === 0 && (
          <div className="job-actions">
            <button type="button" className="btn-recover" onClick={props.onRecover} data-testid="card-recover">
              {t.common.recover}
            </button>
          </div>
        )}

        {card.warnings.length > 0 && (
          <div className="job-warnings">
            {card.warnings.map((w, i) => (
              <div className="job-warning-item" key={i} data-testid="card-warning">
                ⚠ {w}
              </div>
            ))}
          </div>
        )}
      </div>

      {expanded && (
        <div className="job-detail-panel" data-testid="card-detail">
          <div className="job-detail-grid">
            {detail(t.jobs.currentFile, card.currentFile !== '' ? card.currentFile : '—', true)}
            {detail(t.jobs.speed, card.currentSpeed > 0 ? formatSpeed(card.currentSpeed) : '—')}
            {detail(t.jobs.elapsed, elapsed > 0 ? formatDuration(elapsed) : '—')}
            {detail(t.jobs.eta, eta !== null ? formatDuration(eta) : '—')}
            {detail(t.reports.colFiles, card.totalFiles > 0 ? `${card.completedFiles} / ${card.totalFiles}` : '—')}
            {detail(
              t.reports.colSize,
              card.totalBytes > 0 ? `${formatBytes(card.completedBytes)} / ${formatBytes(card.totalBytes)}` : '—',
            )}
          </div>
          {card.speedTimeline.length > 0 && (
            <SpeedChart timeline={card.speedTimeline} currentPhase={card.phase} currentSpeed={card.currentSpeed} />
          )}
          {card.phaseMessage !== '' && (
            <div className="job-detail-phase-msg" data-testid="card-phase-message">
              {card.phaseMessage}
            </div>
          )}
          {card.sourceReleased && (
            <div className="source-released-notice" style={{ marginTop: 10 }} data-testid="card-source-released">
              <span className="source-released-icon">⏏</span>
              <span>{t.jobs.sourceReleased}</span>
            </div>
          )}
          {finishedRow && (
            <RowActions
              job={finishedRow}
              recover={false}
              onRecover={props.onRecover}
              onRerun={props.onRerun}
              onSaveAsPreset={props.onSaveAsPreset}
              onDelete={props.onDelete}
            />
          )}
        </div>
      )}
    </div>
  );
}
