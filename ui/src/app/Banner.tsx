// The one-line error and success banners under a view's header.
import { useI18n } from '../i18n';

interface BannerProps {
  kind: 'error' | 'success';
  text: string | null;
  onDismiss: () => void;
  testId?: string;
  /** The dismiss button reads "×" instead of the word (the rushes-log view). */
  compact?: boolean;
}

export function Banner({ kind, text, onDismiss, testId, compact }: BannerProps) {
  const { t } = useI18n();
  if (text === null || text === '') return null;
  return (
    <div className={`${kind}-banner`} role={kind === 'error' ? 'alert' : 'status'} data-testid={testId}>
      <span style={{ flex: 1 }}>{text}</span>
      <button type="button" className="btn-small" onClick={onDismiss} aria-label={t.common.dismiss} data-testid={testId ? `${testId}-dismiss` : undefined}>
        {compact ? '×' : t.common.dismiss}
      </button>
    </div>
  );
}
