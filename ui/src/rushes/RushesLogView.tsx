// The rushes log of one shoot date: one row per offload job (one camera reel)
// with its thumbnail, clip range, size, copy time, backup, MHL and proxy state,
// under a summary of the day; copied to the clipboard as tab-separated text or
// exported as CSV, TSV, Excel or PDF in the interface's language.
import { useCallback, useEffect, useRef, useState } from 'react';
import { assetUrl, errorText, invokeCommand, isInShell, saveDialog } from '../bridge';
import { dataOf, errorOf, type Answer } from '../bridge/answer';
import type { RushesLogEntry, RushesLogReport } from '../bridge/types';
import { Banner } from '../app/Banner';
import { DataTable } from '../app/DataTable';
import { writeClipboard } from '../app/clipboard';
import { useTickets } from '../app/latest';
import { useI18n } from '../i18n';
import {
  backupStatusClass,
  cameraText,
  defaultRushesName,
  destinationNames,
  filterName,
  proxyKind,
  rushesDuration,
  rushesSize,
  rushesSpeed,
  todayUtc,
  type RushesFormat,
} from './rushesRules';

export const COPIED_BANNER_MS = 3000;

function ProxyBadge({ status }: { status: string }) {
  const { t } = useI18n();
  const kind = proxyKind(status);
  const text = kind === 'generated' ? t.rushesLog.proxyGenerated : kind === 'partial' ? t.rushesLog.proxyPartial : t.rushesLog.proxyNone;
  return <span className={`rushes-proxy-badge rushes-proxy-${kind}`}>{text}</span>;
}

function Row({ entry }: { entry: RushesLogEntry }) {
  const thumb = entry.thumbnailPath ? assetUrl(entry.thumbnailPath) : null;
  const dash = (v: string | null) => (v ? v : '—');
  return (
    <tr data-testid="rushes-row" data-job-id={entry.jobId}>
      <td className="rushes-cell-thumb">
        {thumb ? (
          <img
            className="rushes-thumb-img"
            src={thumb}
            alt="Thumb"
            onClick={() => window.open(thumb, '_blank')}
            data-testid="rushes-thumb"
          />
        ) : (
          <div className="rushes-thumb-placeholder" data-testid="rushes-thumb-placeholder" />
        )}
      </td>
      <td className="rushes-cell-reel" title={entry.sourcePath}>
        {entry.reelName}
      </td>
      <td>{cameraText(entry)}</td>
      <td className="rushes-cell-num">{entry.clipCount}</td>
      <td className="rushes-cell-clip" title={entry.firstClip}>
        {entry.firstClip}
      </td>
      <td className="rushes-cell-clip" title={entry.lastClip}>
        {entry.lastClip}
      </td>
      <td className="rushes-cell-num">{rushesSize(entry.totalSize)}</td>
      <td className="rushes-cell-num">{rushesDuration(entry.durationSeconds)}</td>
      <td className="rushes-cell-num">{rushesSpeed(entry.avgSpeedMbps)}</td>
      <td>
        <span className={backupStatusClass(entry.backupStatus)}>{entry.backupStatus}</span>
      </td>
      <td>{entry.mhlVerified ? <span className="rushes-mhl-yes">✓</span> : <span className="rushes-mhl-no">✗</span>}</td>
      <td>
        <ProxyBadge status={entry.proxyStatus} />
      </td>
      <td className="rushes-cell-meta">{dash(entry.resolution)}</td>
      <td className="rushes-cell-meta">{dash(entry.frameRate)}</td>
      <td className="rushes-cell-meta">{dash(entry.codec)}</td>
      <td className="rushes-cell-dest" title={entry.destPaths.join('\n')}>
        {destinationNames(entry.destPaths)}
      </td>
    </tr>
  );
}

export function RushesLogView() {
  const { t, locale } = useI18n();
  const [date, setDate] = useState(() => todayUtc());
  const [log, setLog] = useState<RushesLogReport | null>(null);
  const [loading, setLoading] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const loads = useTickets();
  const copyTimer = useRef<number | undefined>(undefined);

  // A log of another day is not left under this day's date.
  const dropOtherDay = (day: string) => setLog((prev) => (prev && prev.shootDate !== day ? null : prev));

  const load = useCallback(
    async (day: string) => {
      if (day === '') return;
      const ticket = loads.take();
      setLoading(true);
      setError(null);
      setSuccess(null);
      try {
        const answer = await invokeCommand<Answer<RushesLogReport>>('get_rushes_log', { date: day });
        if (!loads.current(ticket)) return;
        const report = dataOf(answer);
        if (report) setLog(report);
        else {
          setError(errorOf(answer) || t.rushesLog.loadFailed);
          dropOtherDay(day);
        }
      } catch (reason) {
        if (loads.current(ticket)) {
          setError(errorText(reason));
          dropOtherDay(day);
        }
      }
      if (loads.current(ticket)) setLoading(false);
    },
    [loads, t],
  );

  useEffect(() => {
    void load(todayUtc());
    return () => window.clearTimeout(copyTimer.current);
  }, []);

  const changeDate = (value: string) => {
    setDate(value);
    if (value !== '') void load(value);
  };

  // What is shown is what is copied or exported: the date of the log on screen.
  const shownDate = log?.shootDate ?? date;

  const exportAs = async (format: RushesFormat, title: string) => {
    setExporting(true);
    setError(null);
    setSuccess(null);
    try {
      const name = defaultRushesName(shownDate, format);
      let outputPath = `/tmp/${name}`;
      if (isInShell()) {
        const chosen = await saveDialog({ title, defaultPath: name, filters: [{ name: filterName(format), extensions: [format] }] });
        if (typeof chosen !== 'string' || chosen === '') {
          setExporting(false);
          return;
        }
        outputPath = chosen;
      }
      const answer = await invokeCommand<Answer<string>>('export_rushes_log', { date: shownDate, format, outputPath, locale });
      const path = dataOf(answer);
      if (typeof path === 'string') setSuccess(`${t.rushesLog.savedTo} ${path}`);
      else setError(errorOf(answer) || t.rushesLog.exportFailed);
    } catch (reason) {
      setError(errorText(reason));
    }
    setExporting(false);
  };

  const copy = async () => {
    try {
      const answer = await invokeCommand<Answer<string>>('copy_rushes_log_clipboard', { date: shownDate, locale });
      const text = dataOf(answer);
      if (typeof text !== 'string') {
        setError(errorOf(answer) || t.rushesLog.copyFailed);
        return;
      }
      await writeClipboard(text);
      setSuccess(t.rushesLog.copied);
      window.clearTimeout(copyTimer.current);
      copyTimer.current = window.setTimeout(() => setSuccess(null), COPIED_BANNER_MS);
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  const entries = log?.entries ?? [];
  const exports: { format: RushesFormat; label: string }[] = [
    { format: 'csv', label: t.rushesLog.exportCsv },
    { format: 'tsv', label: t.rushesLog.exportTsv },
    { format: 'xlsx', label: t.rushesLog.exportXlsx },
    { format: 'pdf', label: t.rushesLog.exportPdf },
  ];
  return (
    <div className="rushes-log-view" data-testid="rushes-view">
      <div className="view-header">
        <h1>{t.rushesLog.title}</h1>
        <div className="rushes-log-toolbar">
          <input
            type="date"
            className="rushes-date-input"
            value={date}
            onChange={(e) => changeDate(e.target.value)}
            aria-label={t.rushesLog.selectDate}
            data-testid="rushes-date"
          />
          <button type="button" className="btn-primary" disabled={loading} onClick={() => void load(date)} data-testid="rushes-generate">
            {loading ? '...' : t.rushesLog.generateLog}
          </button>
        </div>
      </div>
      <Banner kind="error" text={error} onDismiss={() => setError(null)} testId="rushes-error" compact />
      <Banner kind="success" text={success} onDismiss={() => setSuccess(null)} testId="rushes-success" compact />

      {entries.length === 0 ? (
        !loading || log !== null ? (
          <div className="empty-state" data-testid="rushes-empty">
            <h3>{t.rushesLog.noData}</h3>
            <p>{t.rushesLog.noDataHint}</p>
          </div>
        ) : null
      ) : (
        <>
          <div className="rushes-log-summary" data-testid="rushes-summary" data-date={log?.shootDate}>
            <div className="rushes-stat-card">
              <div className="rushes-stat-value">{log!.summary.totalReels}</div>
              <div className="rushes-stat-label">{t.rushesLog.totalReels}</div>
            </div>
            <div className="rushes-stat-card">
              <div className="rushes-stat-value">{log!.summary.totalClips}</div>
              <div className="rushes-stat-label">{t.rushesLog.totalClips}</div>
            </div>
            <div className="rushes-stat-card">
              <div className="rushes-stat-value">{rushesSize(log!.summary.totalSize)}</div>
              <div className="rushes-stat-label">{t.rushesLog.totalSize}</div>
            </div>
            <div className="rushes-stat-card">
              <div className="rushes-stat-value">{log!.summary.camerasUsed.length > 0 ? log!.summary.camerasUsed.join(', ') : '—'}</div>
              <div className="rushes-stat-label">{t.rushesLog.camerasUsed}</div>
            </div>
          </div>
          <DataTable
            wrapClass="rushes-log-table-wrap"
            tableClass="rushes-log-table"
            headings={[
              t.rushesLog.thumbnail,
              t.rushesLog.reel,
              t.rushesLog.camera,
              t.rushesLog.clips,
              t.rushesLog.firstClip,
              t.rushesLog.lastClip,
              t.rushesLog.size,
              t.rushesLog.duration,
              t.rushesLog.speed,
              t.rushesLog.status,
              t.rushesLog.mhlVerified,
              t.rushesLog.proxyStatus,
              t.rushesLog.resolution,
              t.rushesLog.frameRate,
              t.rushesLog.codec,
              t.rushesLog.destinations,
            ]}
          >
                {entries.map((entry) => (
                  <Row key={entry.jobId} entry={entry} />
                ))}
          </DataTable>
          <div className="rushes-log-actions">
            <button type="button" className="btn-secondary" title={t.rushesLog.copyTooltip} onClick={() => void copy()} data-testid="rushes-copy">
              {t.rushesLog.copyClipboard}
            </button>
            {exports.map(({ format, label }, i) => (
              <button
                key={format}
                type="button"
                className="btn-secondary"
                disabled={exporting}
                onClick={() => void exportAs(format, label)}
                data-testid={`rushes-export-${format}`}
              >
                {i === 0 && exporting ? t.rushesLog.exporting : label}
              </button>
            ))}
          </div>
        </>
      )}
    </div>
  );
}
