import { useAppCore, useToasts } from "../app/AppProvider";
import { Icon } from "../kit/Icon";

export function Toasts() {
  const toasts = useToasts();
  const { dismissToast } = useAppCore();
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
          <Icon name={t.kind === "error" ? "warning" : t.kind === "success" ? "check" : "chevron"} />
          <span className="toast-message">{t.message}</span>
          <button type="button" className="toast-close" aria-label="Dismiss" onClick={() => dismissToast(t.id)}>
            <Icon name="close" size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
