// The error log of the application inside the settings view: the newest 200
// entries that match the three filters, counts by severity, Resolve per entry
// and Clear All.
import { useCallback, useEffect, useState } from 'react';
import { errorText, invokeCommand } from '../bridge';
import { dataOf, type Answer } from '../bridge/answer';
import type { ErrorLogEntry, ErrorLogSummary } from '../bridge/types';
import { DataTable } from '../app/DataTable';
import { useI18n, type Dictionary } from '../i18n';
import { ConfirmDialog } from '../jobs/ConfirmDialog';
import { CATEGORIES, errorLogFilter, localTime, SEVERITIES, SEVERITY_COLOURS, shortMessage } from './settingsRules';

function severityLabel(severity: string, t: Dictionary): string {
  switch (severity) {
    case 'critical':
      return t.systemLog.severityCritical;
    case 'error':
      return t.systemLog.severityError;
    case 'warning':
      return t.systemLog.severityWarning;
    case 'info':
      return t.systemLog.severityInfo;
    default:
      return severity;
  }
}

export function SeverityBadge({ severity, children }: { severity: string; children?: React.ReactNode }) {
  const { t } = useI18n();
  const background = Object.prototype.hasOwnProperty.call(SEVERITY_COLOURS, severity) ? SEVERITY_COLOURS[severity] : '#6b7280';
  return (
    <span
      style={{
        background,
        color: '#ffffff',
        textTransform: 'uppercase',
        fontWeight: 700,
        fontSize: 11,
        letterSpacing: '0.5px',
        padding: '2px 8px',
        borderRadius: 4,
        whiteSpace: 'nowrap',
      }}
      data-testid="severity-badge"
      data-severity={severity}
    >
      {severityLabel(severity, t)}
      {children}
    </span>
  );
}

export function SystemLogPanel() {
  const { t, locale } = useI18n();
  const [entries, setEntries] = useState<ErrorLogEntry[]>([]);
  const [summary, setSummary] = useState<ErrorLogSummary | null>(null);
  const [severity, setSeverity] = useState('');
  const [category, setCategory] = useState('');
  const [resolved, setResolved] = useState('');
  const [loading, setLoading] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);

  const reload = useCallback(async () => {
    setLoading(true);
    const list = invokeCommand<Answer<ErrorLogEntry[]>>('get_error_log', { filter: errorLogFilter(severity, category, resolved) }).then(
      (answer) => {
        const data = dataOf(answer);
        if (Array.isArray(data)) setEntries(data);
      },
      (reason: unknown) => console.error('Failed to load error log:', errorText(reason)),
    );
    const counts = invokeCommand<Answer<ErrorLogSummary>>('get_error_log_summary').then(
      (answer) => {
        const data = dataOf(answer);
        if (data) setSummary(data);
      },
      (reason: unknown) => console.error('Failed to load error summary:', errorText(reason)),
    );
    await list;
    setLoading(false);
    await counts;
  }, [severity, category, resolved]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const resolve = async (id: number) => {
    try {
      await invokeCommand('resolve_error_entry', { id });
    } catch {
      // The reload shows what the database holds.
    }
    void reload();
  };

  const clearAll = async () => {
    setConfirmClear(false);
    try {
      await invokeCommand('clear_error_log_entries', { olderThanDays: null });
    } catch {
      // The reload shows what the database holds.
    }
    void reload();
  };

  const dateLocale = locale === 'zh' ? 'zh-CN' : undefined;
  return (
    <div data-testid="system-log">
      {summary && summary.total > 0 && (
        <div className="system-log-summary" data-testid="system-log-summary">
          <span>
            {t.systemLog.total}: <strong data-testid="system-log-total">{summary.total}</strong>
          </span>
          {(['critical', 'error', 'warning'] as const).map((s) =>
            summary[s] > 0 ? (
              <SeverityBadge key={s} severity={s}>
                : {summary[s]}
              </SeverityBadge>
            ) : null,
          )}
          <span style={{ marginLeft: 'auto' }}>
            {t.systemLog.unresolved}: <strong>{summary.unresolved}</strong>
          </span>
        </div>
      )}
      <div className="system-log-filters">
        <select className="filter-select" value={severity} onChange={(e) => setSeverity(e.target.value)} data-testid="log-filter-severity">
          <option value="">{t.systemLog.allSeverities}</option>
          {SEVERITIES.map((s) => (
            <option key={s} value={s}>
              {severityLabel(s, t)}
            </option>
          ))}
        </select>
        <select className="filter-select" value={category} onChange={(e) => setCategory(e.target.value)} data-testid="log-filter-category">
          <option value="">{t.systemLog.allCategories}</option>
          {CATEGORIES.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
        <select className="filter-select" value={resolved} onChange={(e) => setResolved(e.target.value)} data-testid="log-filter-resolved">
          <option value="">
            {t.systemLog.resolved}/{t.systemLog.unresolved}
          </option>
          <option value="false">{t.systemLog.unresolved}</option>
          <option value="true">{t.systemLog.resolved}</option>
        </select>
        <button type="button" className="btn-sm btn-danger" onClick={() => setConfirmClear(true)} data-testid="log-clear-all">
          {t.systemLog.clearAll}
        </button>
      </div>
      {loading ? (
        <div className="system-log-loading">{t.common.loading}</div>
      ) : entries.length === 0 ? (
        <div className="system-log-empty" data-testid="system-log-empty">
          <div>{t.systemLog.noErrors}</div>
          <div className="hint">{t.systemLog.noErrorsHint}</div>
        </div>
      ) : (
        <DataTable
          wrapClass="system-log-table-wrap"
          tableClass="system-log-table"
          headings={[t.systemLog.timestamp, t.systemLog.code, t.systemLog.severity, t.systemLog.category, t.systemLog.message, t.systemLog.jobId, '']}
        >
              {entries.map((entry) => (
                <tr key={entry.id} className={entry.resolved ? 'resolved-row' : undefined} data-testid="log-row" data-resolved={entry.resolved}>
                  <td className="ts-cell" data-testid="log-time">
                    {localTime(entry.timestamp, dateLocale)}
                  </td>
                  <td>
                    <code className="error-code">{entry.errorCode}</code>
                  </td>
                  <td>
                    <SeverityBadge severity={entry.severity} />
                  </td>
                  <td className="cat-cell">{entry.category}</td>
                  <td className="msg-cell" title={entry.message} data-testid="log-message">
                    {shortMessage(entry.message)}
                  </td>
                  <td data-testid="log-job">
                    {entry.jobId ? (
                      <span className="job-tag" title={entry.jobId}>
                        {entry.jobId.slice(0, 8)}
                      </span>
                    ) : null}
                  </td>
                  <td>
                    {!entry.resolved && (
                      <button
                        type="button"
                        className="btn-xs"
                        title={t.systemLog.resolve}
                        onClick={() => void resolve(entry.id)}
                        data-testid="log-resolve"
                      >
                        {t.systemLog.resolve}
                      </button>
                    )}
                  </td>
                </tr>
              ))}
        </DataTable>
      )}
      {confirmClear && (
        <ConfirmDialog
          title={t.systemLog.clearAll}
          message={t.systemLog.clearConfirm}
          cancelLabel={t.common.cancel}
          confirmLabel={t.systemLog.clearAll}
          confirmClass="btn-confirm-delete"
          onCancel={() => setConfirmClear(false)}
          onConfirm={() => void clearAll()}
        />
      )}
    </div>
  );
}
