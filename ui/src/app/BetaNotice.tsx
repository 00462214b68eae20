// The pre-release notice, shown once per session on every build that is not stable.
import { useI18n } from '../i18n';
import { Dialog } from './Dialog';

export function BetaNotice({ onUnderstood }: { onUnderstood: () => void }) {
  const { t } = useI18n();
  return (
    <Dialog
      title={t.betaWarning.title}
      size="sm"
      testId="beta-notice"
      footer={
        <button type="button" className="btn-primary" onClick={onUnderstood}>
          {t.betaWarning.understand}
        </button>
      }
    >
      <p className="beta-warning-text">{t.betaWarning.message}</p>
    </Dialog>
  );
}
