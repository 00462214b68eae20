// Form controls that several views share: the hash-algorithm chips, the switch
// row with its label and description, and a drop-down of numeric choices.
import type { ReactNode } from 'react';
import type { HashAlgorithmName, ProxyConfig } from '../bridge/types';
import { HASH_ALGORITHMS, PROXY_FORMATS, PROXY_WIDTHS, toggleAlgorithm } from '../jobs/offloadSetup';

/** The chip text of an algorithm: its identifier, "SHA-256" for SHA256. */
export function algorithmLabel(algorithm: HashAlgorithmName): string {
  return algorithm === 'SHA256' ? 'SHA-256' : algorithm;
}

interface AlgoChipsProps {
  selected: readonly HashAlgorithmName[];
  onChange: (next: HashAlgorithmName[]) => void;
  testIdPrefix: string;
  compact?: boolean;
  /** Chips show the identifiers as stored ("SHA256"), as the new-offload dialog does. */
  identifiers?: boolean;
}

/** One check chip per algorithm; a change that would leave none chosen is ignored. */
export function AlgoChips({ selected, onChange, testIdPrefix, compact, identifiers }: AlgoChipsProps) {
  return (
    <div className={compact ? 'algo-grid algo-grid--compact' : 'algo-grid'}>
      {HASH_ALGORITHMS.map((algorithm) => {
        const on = selected.includes(algorithm);
        return (
          <label key={algorithm} className={on ? 'algo-chip algo-chip--active' : 'algo-chip'}>
            <input
              type="checkbox"
              checked={on}
              onChange={() => {
                const next = toggleAlgorithm(selected, algorithm);
                if (next.length !== selected.length) onChange(next);
              }}
              data-testid={`${testIdPrefix}-${algorithm}`}
            />
            <span className="algo-name">{identifiers ? algorithm : algorithmLabel(algorithm)}</span>
          </label>
        );
      })}
    </div>
  );
}

interface ToggleRowProps {
  label: ReactNode;
  desc?: ReactNode;
  checked: boolean;
  onChange: (on: boolean) => void;
  testId?: string;
  compact?: boolean;
  /** Something shown beside the switch (a Test button). */
  extra?: ReactNode;
}

export function ToggleRow({ label, desc, checked, onChange, testId, compact, extra }: ToggleRowProps) {
  return (
    <div className={compact ? 'toggle-row toggle-row-compact' : 'toggle-row'}>
      <div>
        <div className="toggle-label">{label}</div>
        {desc !== undefined && <div className="toggle-desc">{desc}</div>}
      </div>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        {extra}
        <label style={{ display: 'inline-flex', position: 'relative' }}>
          <input
            type="checkbox"
            className="toggle-input"
            checked={checked}
            onChange={(e) => onChange(e.target.checked)}
            data-testid={testId}
          />
          <span className="toggle-switch" aria-hidden="true" />
        </label>
      </div>
    </div>
  );
}

interface NumberSelectProps {
  value: number;
  choices: readonly { value: number; label: string }[];
  onChange: (value: number) => void;
  testId?: string;
  className?: string;
}

/** A drop-down whose values are stored as numbers. */
export function NumberSelect({ value, choices, onChange, testId, className = 'settings-select' }: NumberSelectProps) {
  return (
    <select className={className} value={value} onChange={(e) => onChange(Number(e.target.value))} data-testid={testId}>
      {choices.map((c) => (
        <option key={c.value} value={c.value}>
          {c.label}
        </option>
      ))}
    </select>
  );
}

type ProxyFieldValues = Pick<ProxyConfig, 'format' | 'width' | 'burnTimecode'>;

interface ProxyFieldsProps {
  value: ProxyFieldValues;
  onChange: (patch: Partial<ProxyFieldValues>) => void;
  labels: { format: string; width: string; burnTimecode: string };
  testIdPrefix: string;
}

/** Format, width and burnt-in timecode of the proxies. */
export function ProxyFields({ value, onChange, labels, testIdPrefix }: ProxyFieldsProps) {
  return (
    <div className="proxy-settings-grid">
      <label className="proxy-setting-item">
        <span>{labels.format}</span>
        <select
          className="settings-select"
          value={value.format}
          onChange={(e) => onChange({ format: e.target.value as ProxyConfig['format'] })}
          data-testid={`${testIdPrefix}-format`}
        >
          {PROXY_FORMATS.map((f) => (
            <option key={f.value} value={f.value}>
              {f.label}
            </option>
          ))}
        </select>
      </label>
      <label className="proxy-setting-item">
        <span>{labels.width}</span>
        <NumberSelect value={value.width} choices={PROXY_WIDTHS} onChange={(width) => onChange({ width })} testId={`${testIdPrefix}-width`} />
      </label>
      <div className="proxy-setting-item">
        <span aria-hidden="true">{'\u00a0'}</span>
        <label className="checkbox-label" style={{ minHeight: 30 }}>
          <input
            type="checkbox"
            checked={value.burnTimecode}
            onChange={(e) => onChange({ burnTimecode: e.target.checked })}
            data-testid={`${testIdPrefix}-burn-tc`}
          />
          <span>{labels.burnTimecode}</span>
        </label>
      </div>
    </div>
  );
}
