// The offload history day by day: the report days, the day report of the
// chosen day with its jobs, one job's file-by-file detail with its digests,
// and the HTML or text exports of day and job reports.
import { useEffect, useRef, useState } from 'react';
import { errorText, invokeCommand, isInShell, saveDialog } from '../bridge';
import { dataOf, errorOf, type Answer } from '../bridge/answer';
import type { AppSettings, DayReport, JobReport } from '../bridge/types';
import { Banner } from '../app/Banner';
import { DataTable, Stat } from '../app/DataTable';
import { writeClipboard } from '../app/clipboard';
import { useTickets } from '../app/latest';
import { baseName, formatBytes } from '../format';
import { useI18n } from '../i18n';
import { statusLabel } from '../jobs/status';
import {
  destinationShown,
  fileStatusClass,
  formatForPath,
  jobStatusClass,
  planExport,
  presentHashColumns,
  shortDigest,
  type ExportSubject,
} from './reportRules';

export const COPY_NOTE_MS = 1500;

function DocumentIcon() {
  return (
    <svg className="empty-icon-svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.4} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" />
      <path d="M14 3v5h5M9 13h6M9 17h6" />
    </svg>
  );
}

export function ReportsView() {
  const { t } = useI18n();
  const [dates, setDates] = useState<string[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [day, setDay] = useState<DayReport | null>(null);
  const [detail, setDetail] = useState<JobReport | null>(null);
  const [loading, setLoading] = useState(true);
  const [exporting, setExporting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [copiedCell, setCopiedCell] = useState<string | null>(null);
  const dayLoads = useTickets();
  const detailLoads = useTickets();
  const noteTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const list = dataOf(await invokeCommand<Answer<string[]>>('get_report_dates'));
        if (live && Array.isArray(list)) {
          setDates(list);
          if (list.length > 0) setSelected((prev) => prev ?? list[0]);
        }
      } catch (reason) {
        console.error('Failed to load report dates:', errorText(reason));
      }
      if (live) setLoading(false);
    })();
    return () => {
      live = false;
      window.clearTimeout(noteTimer.current);
    };
  }, []);

  useEffect(() => {
    if (selected === null) return;
    const ticket = dayLoads.take();
    // A job detail asked for under the previous day no longer belongs here.
    detailLoads.drop();
    invokeCommand<Answer<DayReport>>('get_day_report', { date: selected }).then(
      (answer) => {
        const report = dataOf(answer);
        if (!dayLoads.current(ticket) || !report) return;
        setDay(report);
        setDetail(null);
      },
      (reason: unknown) => console.error('Failed to load day report:', errorText(reason)),
    );
  }, [selected, dayLoads, detailLoads]);

  const openDetail = async (jobId: string) => {
    if (detail && detail.summary.jobId === jobId) {
      detailLoads.drop();
      setDetail(null);
      return;
    }
    const ticket = detailLoads.take();
    try {
      const report = dataOf(await invokeCommand<Answer<JobReport>>('get_job_report', { jobId }));
      if (detailLoads.current(ticket) && report) setDetail(report);
    } catch (reason) {
      if (detailLoads.current(ticket)) setError(errorText(reason));
    }
  };

  const copyDigest = async (cell: string, digest: string) => {
    try {
      await writeClipboard(digest);
    } catch {
      console.warn('Clipboard write failed');
      return;
    }
    setCopiedCell(cell);
    window.clearTimeout(noteTimer.current);
    noteTimer.current = window.setTimeout(() => setCopiedCell(null), COPY_NOTE_MS);
  };

  const exportReport = async (subject: ExportSubject) => {
    setExporting(true);
    setError(null);
    try {
      const settings = dataOf(await invokeCommand<Answer<AppSettings>>('get_settings'));
      const plan = planExport(subject, settings?.report ?? null, isInShell());
      let outputPath = plan.outputPath;
      let format = plan.format;
      if (plan.ask) {
        const chosen = await saveDialog({
          title: t.reports.chooseLocation,
          defaultPath: plan.defaultName,
          filters: [
            { name: 'HTML', extensions: ['html'] },
            { name: 'Text', extensions: ['txt'] },
          ],
        });
        if (typeof chosen !== 'string' || chosen === '') {
          setExporting(false);
          return;
        }
        outputPath = chosen;
        format = formatForPath(chosen, plan.format);
      }
      const answer =
        subject.kind === 'day'
          ? await invokeCommand<Answer<string>>('export_day_report', { date: subject.date, format, outputPath })
          : await invokeCommand<Answer<string>>('export_job_report', { jobId: subject.jobId, format, outputPath });
      const path = dataOf(answer);
      if (typeof path === 'string') {
        setError(null);
        setSuccess(`${t.reports.reportSavedTo} ${path}`);
      } else {
        setError(errorOf(answer) || t.reports.exportFailed);
      }
    } catch (reason) {
      setError(errorText(reason));
    }
    setExporting(false);
  };

  const header = (
    <div className="view-header">
      <h1>{t.reports.title}</h1>
      {dates.length > 0 && (
        <div style={{ display: 'flex', gap: 10, alignItems: 'center' }}>
          <select
            className="settings-select"
            value={selected ?? ''}
            onChange={(e) => setSelected(e.target.value)}
            aria-label={t.reports.daySummary}
            data-testid="report-date"
          >
            {dates.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="btn-primary"
            disabled={exporting || day === null}
            onClick={() => day && void exportReport({ kind: 'day', date: day.date })}
            data-testid="report-export-day"
          >
            {exporting ? t.reports.exporting : t.reports.exportReport}
          </button>
        </div>
      )}
    </div>
  );

  if (loading || dates.length === 0) {
    return (
      <div data-testid="reports-view">
        {header}
        <div className="empty-state" data-testid="reports-empty">
          {loading ? (
            <p>{t.common.loading}</p>
          ) : (
            <>
              <DocumentIcon />
              <h3>{t.reports.noReports}</h3>
              <p>{t.reports.noReportsHint}</p>
            </>
          )}
        </div>
      </div>
    );
  }

  const columns = detail ? presentHashColumns(detail.tasks) : [];
  return (
    <div data-testid="reports-view">
      {header}
      <Banner kind="error" text={error} onDismiss={() => setError(null)} testId="reports-error" />
      <Banner kind="success" text={success} onDismiss={() => setSuccess(null)} testId="reports-success" />

      {day && (
        <>
          <div className="settings-section" style={{ marginBottom: 16 }} data-testid="report-day" data-date={day.date}>
            <h3>
              {t.reports.daySummary} — {day.date}
            </h3>
            <div className="report-stats">
              <Stat value={day.totalJobs} label={t.reports.totalJobs} />
              <Stat value={day.totalFiles} label={t.reports.totalCopies} />
              <Stat value={formatBytes(day.totalBytes)} label={t.reports.totalDataCopies} />
              <Stat value={`${day.completedJobs}/${day.totalJobs}`} label={t.reports.completed} />
            </div>
          </div>

          <div className="settings-section" style={{ marginBottom: 16 }}>
            <h3>{t.reports.jobsTableTitle}</h3>
            <DataTable headings={[t.reports.colName, t.reports.colStatus, t.reports.colCopies, t.reports.colSize, t.reports.colActions]}>
                  {day.jobs.map((job) => (
                    <tr key={job.jobId} data-testid="report-job" data-job-id={job.jobId}>
                      <td className="report-job-name">{job.jobName}</td>
                      <td>
                        <span className={jobStatusClass(job.status)}>{statusLabel(job.status, t)}</span>
                      </td>
                      <td>
                        {job.completedFiles}/{job.totalFiles}
                      </td>
                      <td>{formatBytes(job.totalBytes)}</td>
                      <td style={{ display: 'flex', gap: 6 }}>
                        <button type="button" className="btn-xs" onClick={() => void openDetail(job.jobId)} data-testid="report-detail">
                          {t.reports.detail}
                        </button>
                        <button
                          type="button"
                          className="btn-xs"
                          disabled={exporting}
                          onClick={() => void exportReport({ kind: 'job', jobId: job.jobId })}
                          data-testid="report-export-job"
                        >
                          {t.common.export}
                        </button>
                      </td>
                    </tr>
                  ))}
            </DataTable>
          </div>
        </>
      )}

      {detail && (
        <div className="settings-section" style={{ position: 'relative' }} data-testid="report-job-detail" data-job-id={detail.summary.jobId}>
          <button
            type="button"
            className="detail-close-btn"
            title={t.common.close}
            aria-label={t.common.close}
            onClick={() => {
              detailLoads.drop();
              setDetail(null);
            }}
            data-testid="report-detail-close"
          >
            ×
          </button>
          <h3>
            {t.reports.jobDetail} — {detail.summary.jobName}
          </h3>
          <div className="report-stats">
            <Stat value={detail.summary.totalFiles} label={t.reports.colCopies} />
            <Stat value={detail.summary.completedFiles} label={t.reports.completed} />
            <Stat value={detail.summary.failedFiles} label={t.jobs.failed} />
            <Stat value={formatBytes(detail.summary.totalBytes)} label={t.reports.totalDataCopies} />
          </div>
          <DataTable
            tableClass="report-table report-table--detail"
            headings={[t.reports.colFile, t.reports.colDestination, t.reports.colSize, t.reports.colStatus, ...columns.map((c) => c.heading)]}
          >
                {detail.tasks.map((task, row) => (
                  <tr key={row} data-testid="report-task">
                    <td title={task.sourcePath}>{task.sourcePath !== '' ? baseName(task.sourcePath) : '—'}</td>
                    <td title={task.destPath} data-testid="report-task-dest">{destinationShown(detail.summary.sourcePath, task)}</td>
                    <td>{formatBytes(task.fileSize)}</td>
                    <td>
                      <span className={fileStatusClass(task.status)}>{statusLabel(task.status, t)}</span>
                    </td>
                    {columns.map(({ field }) => {
                      const digest = task[field];
                      const cell = `${row}:${field}`;
                      return (
                        <td key={field} className="report-hash">
                          {typeof digest === 'string' && digest !== '' ? (
                            <span
                              className="hash-copy"
                              title={digest}
                              role="button"
                              tabIndex={0}
                              onClick={() => void copyDigest(cell, digest)}
                              data-testid="report-hash"
                            >
                              {shortDigest(digest)}
                              {copiedCell === cell && (
                                <span className="hash-copy-toast" data-testid="report-hash-copied">
                                  {t.common.copiedToClipboard}
                                </span>
                              )}
                            </span>
                          ) : (
                            '—'
                          )}
                        </td>
                      );
                    })}
                  </tr>
                ))}
          </DataTable>
        </div>
      )}
    </div>
  );
}
