// The choice, per file that already exists at a destination, of skip, overwrite
// or keep both; every conflict starts as skip.
import { useState } from 'react';
import type { ConflictAction, ConflictResolution, FileConflict } from '../bridge/types';
import { Dialog } from '../app/Dialog';
import { formatBytes, lastTwoSegments } from '../format';
import { fillPlaceholders, useI18n } from '../i18n';
import { conflictKey, initialResolutions, resolutionList, resolveAll } from './offloadSetup';

interface ConflictsDialogProps {
  conflicts: readonly FileConflict[];
  onResolve: (resolutions: ConflictResolution[]) => void;
  onCancel: () => void;
}

function HashLine({ hash }: { hash: string | null }) {
  if (!hash) return null;
  return (
    <div className="conflict-date" title={hash} style={{ fontFamily: 'var(--font-mono)' }}>
      XXH64: {hash.slice(0, 12)}…
    </div>
  );
}

export function ConflictsDialog({ conflicts, onResolve, onCancel }: ConflictsDialogProps) {
  const { t } = useI18n();
  const [actions, setActions] = useState(() => initialResolutions(conflicts));
  const actionChoices: { value: ConflictAction; label: string }[] = [
    { value: 'skip', label: t.jobs.conflictSkip },
    { value: 'overwrite', label: t.jobs.conflictOverwrite },
    { value: 'keepBoth', label: t.jobs.conflictKeepBoth },
  ];
  const setOne = (key: string, action: ConflictAction) =>
    setActions((prev) => {
      const next = new Map(prev);
      next.set(key, action);
      return next;
    });

  return (
    <Dialog
      title={t.jobs.conflictsDetected}
      size="wide"
      onClose={onCancel}
      onBackdrop={onCancel}
      testId="conflicts-dialog"
      footer={
        <>
          <button type="button" className="btn-secondary" onClick={onCancel} data-testid="conflicts-cancel">
            {t.common.cancel}
          </button>
          <button
            type="button"
            className="btn-primary"
            onClick={() => onResolve(resolutionList(conflicts, actions))}
            data-testid="conflicts-proceed"
          >
            {t.jobs.conflictProceed}
          </button>
        </>
      }
    >
      <p className="conflict-desc">{t.jobs.conflictsDesc}</p>
      <div className="conflict-apply-all">
        <span className="conflict-count" data-testid="conflict-count">
          {fillPlaceholders(t.jobs.conflictCount, { count: conflicts.length })}
        </span>
        <span style={{ flex: 1 }} />
        <span>{t.jobs.conflictApplyAll}:</span>
        {actionChoices.map(({ value, label }) => (
          <button
            key={value}
            type="button"
            className="btn-xs"
            onClick={() => setActions(resolveAll(conflicts, value))}
            data-testid={`conflict-apply-${value}`}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="conflict-table-wrapper">
        <table className="conflict-table">
          <thead>
            <tr>
              <th>{t.jobs.conflictFile}</th>
              <th>{t.jobs.conflictSource}</th>
              <th>{t.jobs.conflictDest}</th>
              <th>{t.jobs.conflictAction}</th>
            </tr>
          </thead>
          <tbody>
            {conflicts.map((c, i) => {
              const key = conflictKey(c);
              const destName = lastTwoSegments(c.destPath);
              return (
                <tr key={`${key}#${i}`} className={c.sameSize ? undefined : 'conflict-row--diff'} data-testid="conflict-row">
                  <td className="conflict-cell-file">
                    <div className="conflict-filename" title={c.relPath}>
                      {c.relPath}
                    </div>
                    <span className={`conflict-size-badge ${c.sameSize ? 'conflict-size-same' : 'conflict-size-diff'}`}>
                      {c.sameSize ? t.jobs.conflictSameSize : t.jobs.conflictDiffSize}
                    </span>
                    {c.sameSize && c.sameHash !== null && (
                      <span
                        className={`conflict-size-badge ${c.sameHash ? 'conflict-size-same' : 'conflict-size-diff'}`}
                        style={{ marginLeft: 4 }}
                        data-testid="conflict-hash-badge"
                      >
                        {c.sameHash ? t.jobs.conflictSameHash : t.jobs.conflictDiffHash}
                      </span>
                    )}
                  </td>
                  <td className="conflict-cell-info">
                    <div>{formatBytes(c.sourceSize)}</div>
                    {c.sourceModified && <div className="conflict-date">{c.sourceModified}</div>}
                    <HashLine hash={c.sourceHash} />
                  </td>
                  <td className="conflict-cell-info" title={c.destPath}>
                    <div>{formatBytes(c.destSize)}</div>
                    {c.destModified && <div className="conflict-date">{c.destModified}</div>}
                    <HashLine hash={c.destHash} />
                    <div className="conflict-dest-name">{destName !== '' ? destName : '—'}</div>
                  </td>
                  <td className="conflict-cell-action">
                    <select
                      className="conflict-select"
                      value={actions.get(key) ?? 'skip'}
                      onChange={(e) => setOne(key, e.target.value as ConflictAction)}
                      aria-label={`${t.jobs.conflictAction}: ${c.relPath}`}
                      data-testid="conflict-action"
                    >
                      {actionChoices.map(({ value, label }) => (
                        <option key={value} value={value}>
                          {label}
                        </option>
                      ))}
                    </select>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </Dialog>
  );
}
