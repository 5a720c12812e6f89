// A question with Cancel and one confirming button; the confirming button takes the focus.

import type { ReactNode } from "react";
import { Modal } from "./Modal";

export function Confirm({
  title,
  confirm,
  danger,
  onClose,
  onConfirm,
  children,
}: {
  title: string;
  confirm: ReactNode;
  danger?: boolean;
  onClose: () => void;
  onConfirm: () => void;
  children: ReactNode;
}) {
  return (
    <Modal
      title={title}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn btn-secondary" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className={`btn ${danger ? "btn-danger" : "btn-primary"}`}
            data-autofocus
            onClick={onConfirm}
          >
            {confirm}
          </button>
        </>
      }
    >
      <p>{children}</p>
    </Modal>
  );
}
