// Verification of an ASC MHL history after the fact: a media folder with its
// "ascmhl" folder, or one manifest, checked by the back end's verifier; the
// pass or fail card, the chain, file and issue counts, the chain entries and
// every issue found.
import { useState } from 'react';
import { errorText, invokeCommand, isInShell, openDialog } from '../bridge';
import { dataOf, errorOf, type Answer } from '../bridge/answer';
import type { MhlVerifyReport } from '../bridge/types';
import { Banner } from '../app/Banner';
import { DataTable } from '../app/DataTable';
import { baseName } from '../format';
import { useI18n } from '../i18n';
import { buildOptions, PREVIEW_FOLDER, PREVIEW_MANIFEST, secondsText } from './mhlRules';

export function MhlVerifyView() {
  const { t } = useI18n();
  const [path, setPath] = useState('');
  const [chainOnly, setChainOnly] = useState(false);
  const [allGenerations, setAllGenerations] = useState(false);
  const [generation, setGeneration] = useState('');
  const [verifying, setVerifying] = useState(false);
  const [report, setReport] = useState<MhlVerifyReport | null>(null);
  const [error, setError] = useState<string | null>(null);

  const choose = async (manifest: boolean) => {
    if (!isInShell()) {
      setPath(manifest ? PREVIEW_MANIFEST : PREVIEW_FOLDER);
      return;
    }
    try {
      const chosen = await openDialog(
        manifest
          ? { title: t.mhlVerify.selectManifest, filters: [{ name: 'ASC MHL', extensions: ['mhl'] }] }
          : { directory: true, title: t.mhlVerify.selectFolder },
      );
      const picked = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof picked === 'string' && picked !== '') setPath(picked);
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  const verify = async () => {
    if (path.trim() === '' || verifying) return;
    setVerifying(true);
    setError(null);
    setReport(null);
    try {
      const answer = await invokeCommand<Answer<MhlVerifyReport>>('verify_mhl_path', {
        path: path.trim(),
        options: buildOptions(chainOnly, allGenerations, generation),
      });
      const data = dataOf(answer);
      if (data) setReport(data);
      else setError(errorOf(answer) || t.mhlVerify.verifyFailed);
    } catch (reason) {
      setError(errorText(reason));
    }
    setVerifying(false);
  };

  const s = report?.summary;
  const resultClass = s ? (s.success ? 'mhl-result-card mhl-result-card--pass' : 'mhl-result-card mhl-result-card--fail') : 'mhl-result-card';
  const card = (caption: string, value: string, sub: string | null, className = 'mhl-result-card', testId?: string) => (
    <div className={className} data-testid={testId}>
      <div className="report-stat-label">{caption}</div>
      <strong className="report-stat-value" title={value} style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
        {value}
      </strong>
      {sub !== null && <div className="toggle-desc">{sub}</div>}
    </div>
  );

  return (
    <div className="mhl-verify-view" data-testid="mhl-view">
      <div className="view-header">
        <div>
          <h1>{t.mhlVerify.title}</h1>
          <p className="view-subtitle">{t.mhlVerify.subtitle}</p>
        </div>
        <button
          type="button"
          className="btn-primary"
          disabled={path.trim() === '' || verifying}
          onClick={() => void verify()}
          data-testid="mhl-verify"
        >
          {verifying ? t.mhlVerify.verifying : t.mhlVerify.verify}
        </button>
      </div>
      <Banner kind="error" text={error} onDismiss={() => setError(null)} testId="mhl-error" />

      <div className="settings-section">
        <h3>{t.mhlVerify.pathLabel}</h3>
        <div className="path-selector" style={{ margin: '10px 0 14px' }}>
          <input
            type="text"
            className="settings-input"
            value={path}
            placeholder={t.mhlVerify.pathPlaceholder}
            onChange={(e) => setPath(e.target.value)}
            data-testid="mhl-path"
          />
          <button type="button" className="btn-secondary" onClick={() => void choose(false)} data-testid="mhl-select-folder">
            {t.mhlVerify.selectFolder}
          </button>
          <button type="button" className="btn-secondary" onClick={() => void choose(true)} data-testid="mhl-select-manifest">
            {t.mhlVerify.selectManifest}
          </button>
        </div>
        <div className="mhl-options-grid">
          <label className="checkbox-label" style={{ alignItems: 'flex-start' }}>
            <input type="checkbox" checked={chainOnly} onChange={(e) => setChainOnly(e.target.checked)} data-testid="mhl-chain-only" />
            <span>
              {t.mhlVerify.chainOnly}
              <span className="toggle-desc" style={{ display: 'block' }}>
                {t.mhlVerify.chainOnlyDesc}
              </span>
            </span>
          </label>
          <label className="checkbox-label" style={{ alignItems: 'flex-start' }}>
            <input
              type="checkbox"
              checked={allGenerations}
              disabled={chainOnly || generation.trim() !== ''}
              onChange={(e) => setAllGenerations(e.target.checked)}
              data-testid="mhl-all-generations"
            />
            <span>
              {t.mhlVerify.verifyAllGenerations}
              <span className="toggle-desc" style={{ display: 'block' }}>
                {t.mhlVerify.verifyAllGenerationsDesc}
              </span>
            </span>
          </label>
          <label className="proxy-setting-item">
            <span>{t.mhlVerify.generation}</span>
            <input
              type="number"
              min={1}
              step={1}
              className="mhl-generation-input"
              value={generation}
              placeholder={t.mhlVerify.generationPlaceholder}
              disabled={chainOnly || allGenerations}
              onChange={(e) => setGeneration(e.target.value)}
              data-testid="mhl-generation"
            />
          </label>
        </div>
      </div>

      <div className="settings-section" data-testid="mhl-result">
        <h3 style={{ marginBottom: 12 }}>{t.mhlVerify.resultReady}</h3>
        <div className="mhl-summary-grid">
          {card(
            s ? (s.success ? t.mhlVerify.resultPass : t.mhlVerify.resultFail) : t.mhlVerify.resultReady,
            s ? baseName(s.path) : '--',
            null,
            resultClass,
            'mhl-result-card',
          )}
          {card(
            t.mhlVerify.chain,
            s ? `${s.chainValid}/${s.chainEntries === 0 ? s.chainValid : s.chainEntries}` : '--',
            s ? `${s.chainInvalid} ${t.mhlVerify.invalid}` : null,
          )}
          {card(
            t.mhlVerify.files,
            s ? `${s.passed}/${s.totalFiles}` : '--',
            s
              ? `${s.failed} ${t.mhlVerify.failed} · ${s.missing} ${t.mhlVerify.missing} · ${s.notInHistory} ${t.mhlVerify.notInHistory}`
              : null,
          )}
          {card(t.mhlVerify.issues, report ? String(report.issues.length) : '--', s ? secondsText(s.durationSecs) : null)}
        </div>
        {s && (
          <div className="mhl-meta-row" style={{ marginTop: 12 }}>
            <span>
              {t.mhlVerify.selectedPath}: <code>{s.path}</code>
            </span>
            {s.verifiedGenerations.length > 0 && (
              <span>
                {t.mhlVerify.verifiedGenerations}: {s.verifiedGenerations.join(', ')}
              </span>
            )}
          </div>
        )}
      </div>

      {report && report.chainResults.length > 0 && (
        <div className="settings-section" data-testid="mhl-chain">
          <h3>{t.mhlVerify.chainResults}</h3>
          <DataTable headings={[t.mhlVerify.issueGeneration, t.mhlVerify.manifest, t.reports.colStatus]}>
                {report.chainResults.map((c, i) => (
                  <tr key={i}>
                    <td>{c.generation}</td>
                    <td>
                      <code>{baseName(c.manifestPath)}</code>
                    </td>
                    <td>
                      <span className={c.valid ? 'report-status report-status--ok' : 'report-status report-status--error'}>
                        {c.valid ? t.mhlVerify.valid : t.mhlVerify.invalid}
                      </span>
                    </td>
                  </tr>
                ))}
          </DataTable>
        </div>
      )}

      {report && (
        <div className="settings-section" data-testid="mhl-issues">
          <h3>{t.mhlVerify.issuesTitle}</h3>
          {report.issues.length === 0 ? (
            <div className="empty-state empty-state--compact" data-testid="mhl-no-issues">
              <p>{t.mhlVerify.noIssues}</p>
            </div>
          ) : (
            <DataTable
              headings={[t.mhlVerify.issueKind, t.mhlVerify.issueGeneration, t.mhlVerify.issueFile, t.mhlVerify.issueAlgorithm, t.mhlVerify.issueMessage]}
            >
                  {report.issues.map((issue, i) => (
                    <tr key={i} data-testid="mhl-issue" data-kind={issue.kind}>
                      <td>{issue.kind}</td>
                      <td>{issue.generation ?? '--'}</td>
                      <td>
                        <code>{issue.relPath !== '' ? issue.relPath : baseName(issue.manifestPath)}</code>
                      </td>
                      <td>{issue.algorithm !== '' ? issue.algorithm : '--'}</td>
                      <td>{issue.message}</td>
                    </tr>
                  ))}
            </DataTable>
          )}
        </div>
      )}
    </div>
  );
}
