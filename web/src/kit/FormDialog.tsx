// The frame of a dialog that is one form.

import type { FormEvent, ReactNode } from "react";
import { Spinner } from "./controls";
import { Icon } from "./Icon";
import { Modal } from "./Modal";

/** The shared frame of the sign-in dialogs: a form, its error under it, locked while busy. */
export function FormDialog({
  title,
  busy,
  error,
  submit,
  submitLabel,
  valid,
  onClose,
  extraButtons,
  children,
}: {
  title: string;
  busy: boolean;
  error: string | null;
  submit: () => void;
  submitLabel: string;
  valid: boolean;
  onClose: () => void;
  extraButtons?: ReactNode;
  children: ReactNode;
}) {
  const formId = `form-${title.replace(/\W+/g, "-")}`;
  return (
    <Modal
      title={title}
      locked={busy}
      onClose={onClose}
      footer={
        <>
          {extraButtons}
          <button type="button" className="btn btn-secondary" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" form={formId} className="btn btn-primary" disabled={busy || !valid}>
            {busy ? <Spinner label="Working" size={14} /> : null}
            {submitLabel}
          </button>
        </>
      }
    >
      <form
        id={formId}
        className="form"
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          if (!busy && valid) submit();
        }}
      >
        {children}
        {error ? (
          <p className="settings-error" role="alert">
            <Icon name="warning" />
            {error}
          </p>
        ) : null}
      </form>
    </Modal>
  );
}
