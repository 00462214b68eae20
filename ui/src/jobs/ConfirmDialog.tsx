// The confirmation box of dangerous actions (terminate, delete), above every dialog.
import { useId, type MouseEvent } from 'react';

interface ConfirmDialogProps {
  title: string;
  message: string;
  cancelLabel: string;
  confirmLabel: string;
  confirmClass: 'btn-confirm-terminate' | 'btn-confirm-delete';
  onCancel: () => void;
  onConfirm: () => void;
}

export function ConfirmDialog({ title, message, cancelLabel, confirmLabel, confirmClass, onCancel, onConfirm }: ConfirmDialogProps) {
  const titleId = useId();
  const onOverlay = (e: MouseEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget) onCancel();
  };
  return (
    <div className="confirm-overlay" onClick={onOverlay}>
      <div className="confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId} data-testid="confirm-dialog">
        <h3 id={titleId}>{title}</h3>
        <p>{message}</p>
        <div className="confirm-actions">
          <button type="button" className="btn-confirm-cancel" onClick={onCancel} data-testid="confirm-cancel">
            {cancelLabel}
          </button>
          <button type="button" className={confirmClass} onClick={onConfirm} data-testid="confirm-ok">
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
