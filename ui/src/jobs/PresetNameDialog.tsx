// Asks for the name under which a finished job's configuration is saved as a
// preset: the application's own dialog, in the interface's language, instead
// of the web view's stock prompt (which WebKitGTK titles with the page address).
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Dialog } from '../app/Dialog';
import { useI18n } from '../i18n';

interface PresetNameDialogProps {
  initialName: string;
  onCancel: () => void;
  onSave: (name: string) => void;
}

export function PresetNameDialog({ initialName, onCancel, onSave }: PresetNameDialogProps) {
  const { t } = useI18n();
  const [name, setName] = useState(initialName);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const submit = (e?: FormEvent) => {
    e?.preventDefault();
    if (name.trim() !== '') onSave(name);
  };
  return (
    <Dialog
      title={t.jobs.saveAsPresetTitle}
      onClose={onCancel}
      onBackdrop={onCancel}
      size="sm"
      testId="preset-name-dialog"
      footer={
        <>
          <button type="button" className="btn-secondary" onClick={onCancel} data-testid="preset-name-cancel">
            {t.common.cancel}
          </button>
          <button
            type="button"
            className="btn-primary"
            disabled={name.trim() === ''}
            onClick={() => submit()}
            data-testid="preset-name-save"
          >
            {t.common.save}
          </button>
        </>
      }
    >
      <form className="form-group" style={{ marginBottom: 0 }} onSubmit={submit}>
        <label htmlFor="preset-name-input">{t.jobs.saveAsPresetName}</label>
        <input
          id="preset-name-input"
          ref={input}
          type="text"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') onCancel();
          }}
          data-testid="preset-name-input"
        />
      </form>
    </Dialog>
  );
}
