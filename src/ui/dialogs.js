// Dialogs of both pages: focus taken on opening and given back on closing, Escape for the topmost one,
// Tab kept inside, and the confirmation dialog (two buttons, an optional text field).
(function () {
  'use strict';

  const { errorText } = window.OrvikUI;

  // `backdrop`: a click beside the confirmation dialog cancels it (the main page's; on the remote page
  // the cancel button may mean "minimize", which a stray click must not do). `onConfirmClosed` runs
  // whenever the confirmation dialog closes.
  function create({ showToast, backdrop = false, onConfirmClosed = null }) {
    const $ = (id) => document.getElementById(id);
    // In the order Escape and Tab look for an open one.
    const dialogs = [];
    const returnFocus = new Map();

    function register(modal, { dismiss, backdrop: byBackdrop } = {}) {
      const entry = { modal, dismiss: dismiss || (() => close(modal)) };
      dialogs.push(entry);
      if (byBackdrop) {
        modal.addEventListener('click', (event) => {
          if (event.target === modal) entry.dismiss();
        });
      }
    }

    function open(modal) {
      if (modal.hidden) returnFocus.set(modal, document.activeElement);
      modal.hidden = false;
    }

    function close(modal, restoreFocus) {
      if (modal.hidden) return;
      modal.hidden = true;
      const back = returnFocus.get(modal);
      returnFocus.delete(modal);
      if (restoreFocus !== false && back && document.contains(back) && typeof back.focus === 'function') back.focus();
    }

    const topmost = () => dialogs.find((d) => !d.modal.hidden) || null;

    // ---- Confirmation ----------------------------------------------------------------------------

    const c = {
      modal: $('confirm-modal'),
      title: $('confirm-modal-title'),
      message: $('confirm-modal-message'),
      inputWrap: $('confirm-modal-input-wrap'),
      inputLabel: $('confirm-modal-input-label'),
      input: $('confirm-modal-input'),
      cancel: $('confirm-modal-cancel'),
      ok: $('confirm-modal-confirm'),
    };
    let onConfirm = null;
    let onCancel = null;

    // options: title, message, confirmLabel, cancelLabel, danger (default true), inputLabel, inputValue,
    // inputPlaceholder, onConfirm(text), onCancel().
    function confirm(options) {
      const o = options || {};
      c.title.textContent = o.title || '确认操作';
      c.message.textContent = o.message || '请确认是否继续。';
      c.cancel.textContent = o.cancelLabel || '取消';
      c.ok.textContent = o.confirmLabel || '确认';
      const danger = o.danger !== false;
      c.ok.classList.toggle('btn-danger', danger);
      c.ok.classList.toggle('btn-primary', !danger);
      const withInput = !!o.inputLabel && !!c.inputWrap;
      if (c.inputWrap) c.inputWrap.hidden = !withInput;
      if (withInput) {
        c.inputLabel.textContent = o.inputLabel;
        c.input.value = o.inputValue ?? '';
        c.input.placeholder = o.inputPlaceholder ?? '';
      }
      onConfirm = o.onConfirm || null;
      onCancel = o.onCancel || null;
      open(c.modal);
      if (withInput) {
        c.input.focus();
        c.input.select();
      } else {
        c.cancel.focus();
      }
    }

    function closeConfirm() {
      onConfirm = null;
      onCancel = null;
      if (c.inputWrap) {
        c.inputWrap.hidden = true;
        c.input.value = '';
      }
      close(c.modal);
      if (onConfirmClosed) onConfirmClosed();
    }

    async function run(action, text) {
      if (!action) return;
      try {
        await action(text);
      } catch (err) {
        showToast('操作失败：' + errorText(err), 'warning');
      }
    }

    function cancelConfirm() {
      if (c.modal.hidden) return;
      const action = onCancel;
      closeConfirm();
      run(action);
    }

    function acceptConfirm() {
      if (c.modal.hidden) return;
      const text = c.inputWrap && !c.inputWrap.hidden ? c.input.value : undefined;
      const action = onConfirm;
      closeConfirm();
      run(action, text);
    }

    // ---- Keys --------------------------------------------------------------------------------------

    function bind() {
      register(c.modal, { dismiss: cancelConfirm, backdrop });
      c.cancel.addEventListener('click', cancelConfirm);
      c.ok.addEventListener('click', acceptConfirm);
      if (c.input) {
        c.input.addEventListener('keydown', (event) => {
          if (event.key === 'Enter' && !event.isComposing) {
            event.preventDefault();
            c.ok.click();
          }
        });
      }

      // Registered before the pages' own handlers: a key a dialog used is marked, and they leave it.
      document.addEventListener('keydown', (event) => {
        const top = topmost();
        if (!top) return;
        if (event.key === 'Escape') {
          event.preventDefault();
          top.dismiss();
        } else if (event.key === 'Tab') {
          trapTab(event, top.modal);
        }
      });
    }

    function trapTab(event, modal) {
      const items = [...modal.querySelectorAll('button:not([disabled]), input, textarea')].filter(
        (n) => n.offsetParent !== null,
      );
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      if (!modal.contains(document.activeElement)) {
        event.preventDefault();
        first.focus();
      } else if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    }

    bind();
    return {
      register,
      open,
      close,
      confirm,
      isOpen: () => topmost() !== null,
      confirmOpen: () => !c.modal.hidden,
    };
  }

  window.OrvikDialogs = Object.freeze({ create });
})();
