// The hold-to-quit hint, shown while the quit key's first press waits for the second.
import { useI18n } from '../i18n';

/** The key that quits, as the Linux menu's accelerator shows it. */
export const QUIT_KEY = 'Ctrl+Q';

export function QuitHintToast({ activeJobs }: { activeJobs: number }) {
  const { t } = useI18n();
  return (
    <div className="quit-hint-toast" role="status" data-testid="quit-hint">
      <kbd className="quit-hint-kbd">{QUIT_KEY}</kbd>
      <span>{activeJobs > 0 ? t.app.quitHoldHintActive : t.app.quitHoldHint}</span>
    </div>
  );
}
