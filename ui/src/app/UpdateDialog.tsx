// Notice of a newer release, opened once per start when the update check finds one.
import type { UpdateCheckResult } from '../bridge/types';
import { fillPlaceholders, useI18n } from '../i18n';
import { Dialog } from './Dialog';

interface UpdateDialogProps {
  update: UpdateCheckResult;
  onClose: () => void;
  onDismiss: () => void;
  onDownload: () => void;
}

export function UpdateDialog({ update, onClose, onDismiss, onDownload }: UpdateDialogProps) {
  const { t } = useI18n();
  const message = fillPlaceholders(t.update.message, {
    latest: update.latestVersion,
    current: update.currentVersion,
  });
  return (
    <Dialog
      title={t.update.title}
      size="sm"
      onClose={onClose}
      onBackdrop={onClose}
      testId="update-dialog"
      footer={
        <>
          <button type="button" className="btn-secondary" onClick={onDismiss}>
            {t.update.dismiss}
          </button>
          <button type="button" className="btn-primary" onClick={onDownload}>
            {t.update.download}
          </button>
        </>
      }
    >
      <p>{message}</p>
    </Dialog>
  );
}
