// The warning of the start flow when destinations lack the space for the source.
import type { SpaceIssue } from '../bridge/types';
import { Dialog } from '../app/Dialog';
import { formatBytes } from '../format';
import { useI18n } from '../i18n';

interface SpaceCheckDialogProps {
  issues: readonly SpaceIssue[];
  onClose: () => void;
  onProceed: () => void;
}

export function SpaceCheckDialog({ issues, onClose, onProceed }: SpaceCheckDialogProps) {
  const { t } = useI18n();
  return (
    <Dialog
      title={<span style={{ color: '#ef4444' }}>{t.jobs.spaceCheckTitle}</span>}
      onClose={onClose}
      onBackdrop={onClose}
      testId="space-check-dialog"
      footer={
        <>
          <button type="button" className="btn-secondary" onClick={onProceed} data-testid="space-proceed">
            {t.jobs.spaceCheckProceedAnyway}
          </button>
          <button type="button" className="btn-primary" onClick={onClose} data-testid="space-ok">
            OK
          </button>
        </>
      }
    >
      <p className="conflict-desc">{t.jobs.spaceCheckDesc}</p>
      <div className="conflict-table-wrapper">
        <table className="conflict-table">
          <thead>
            <tr>
              <th>{t.jobs.spaceCheckDest}</th>
              <th>{t.jobs.spaceCheckAvailable}</th>
              <th>{t.jobs.spaceCheckRequired}</th>
              <th>{t.jobs.spaceCheckDeficit}</th>
            </tr>
          </thead>
          <tbody>
            {issues.map((issue, i) => (
              <tr key={`${issue.path}-${i}`} data-testid="space-issue">
                <td className="conflict-filename" title={issue.path}>
                  {issue.path}
                </td>
                <td className="conflict-cell-info" style={{ color: '#f59e0b' }}>
                  {formatBytes(issue.availableBytes)}
                </td>
                <td className="conflict-cell-info">{formatBytes(issue.requiredBytes)}</td>
                <td className="conflict-cell-info" style={{ color: '#ef4444', fontWeight: 700 }}>
                  -{formatBytes(issue.deficitBytes)}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <p style={{ color: '#f59e0b', fontSize: 12, margin: '12px 0 0' }}>
        {t.jobs.spaceCheckWarning}
      </p>
    </Dialog>
  );
}
