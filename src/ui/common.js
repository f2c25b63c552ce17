// Helpers shared by the main and remote pages: the shell bridge, text formatting, toasts and icons.
// A classic script (not a module): the pages are served from a custom scheme, where module loading is
// not something to rely on.
(function () {
  'use strict';

  const SHELL_MISSING = 'Orvik Viewer 桌面运行环境不可用，无法调用应用命令';

  function hasInvoke() {
    return !!(window.orvikShell && typeof window.orvikShell.invoke === 'function');
  }

  function hasListen() {
    return !!(window.orvikShell && typeof window.orvikShell.listen === 'function');
  }

  // Every command goes through here; without the shell it fails at once.
  function invoke(command, args) {
    if (!hasInvoke()) return Promise.reject(SHELL_MISSING);
    try {
      return Promise.resolve(window.orvikShell.invoke(command, args || {}));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // Handlers get the payload; a shell that wraps it as { payload } is unwrapped.
  function listen(event, handler) {
    if (!hasListen()) return Promise.reject(SHELL_MISSING);
    try {
      return Promise.resolve(
        window.orvikShell.listen(event, (arg) => {
          const payload = arg && typeof arg === 'object' && !Array.isArray(arg) && 'payload' in arg ? arg.payload : arg;
          handler(payload);
        }),
      );
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function errorText(err) {
    if (err === undefined || err === null) return 'unknown error';
    if (typeof err === 'string') return err;
    return String(err);
  }

  function escapeHtml(value) {
    return String(value ?? '')
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  const KB = 1024;
  const MB = 1024 * 1024;
  const GB = 1024 * 1024 * 1024;

  function formatBytes(value) {
    if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '-';
    if (value >= GB) return (value / GB).toFixed(2) + ' GB';
    if (value >= MB) return (value / MB).toFixed(2) + ' MB';
    if (value >= KB) return (value / KB).toFixed(2) + ' KB';
    return Math.trunc(value) + ' B';
  }

  function isBlank(value) {
    return value === undefined || value === null || (typeof value === 'string' && value.trim() === '');
  }

  // Seconds since 1970 in the system's local date-time format; 0 or missing is "-".
  function formatDateTime(seconds) {
    const n = Number(seconds);
    if (!seconds || !Number.isFinite(n) || n <= 0) return '-';
    return new Date(n * 1000).toLocaleString();
  }

  // Toasts stack; each lives `visibleMs` and fades out over 300 ms before it is removed.
  function makeToaster(container, visibleMs) {
    return function showToast(message, type) {
      if (!message || !container) return;
      const kind = type === 'success' || type === 'warning' ? type : 'info';
      const el = document.createElement('div');
      el.className = 'toast toast-' + kind;
      el.innerHTML = '<span class="toast-icon" aria-hidden="true">' + ICONS[kind === 'info' ? 'info' : kind] + '</span>';
      const text = document.createElement('span');
      text.className = 'toast-text';
      text.textContent = message;
      el.appendChild(text);
      container.appendChild(el);
      requestAnimationFrame(() => el.classList.add('visible'));
      setTimeout(() => {
        el.classList.remove('visible');
        setTimeout(() => el.remove(), 300);
      }, visibleMs);
    };
  }

  function svg(body, size) {
    const s = size || 16;
    return (
      '<svg viewBox="0 0 24 24" width="' + s + '" height="' + s + '" fill="none" stroke="currentColor" ' +
      'stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
      body + '</svg>'
    );
  }

  const ICONS = {
    info: svg('<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>'),
    success: svg('<circle cx="12" cy="12" r="9"/><path d="m8 12.5 2.7 2.7L16 10"/>'),
    warning: svg('<path d="M10.3 4.3 2.8 17.5A2 2 0 0 0 4.5 20.5h15a2 2 0 0 0 1.7-3L13.7 4.3a2 2 0 0 0-3.4 0Z"/><path d="M12 10v4M12 17h.01"/>'),
    device: svg('<path d="M9 3h4l-1 6"/><path d="M11 9a5 5 0 0 1 5 5"/><path d="M7 14a5 5 0 0 0 10 0"/><path d="M5 21h14M12 19v2"/><circle cx="12" cy="14" r="1.4"/>', 20),
    more: svg('<circle cx="5" cy="12" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="19" cy="12" r="1.2"/>'),
    chevron: svg('<path d="m9 6 6 6-6 6"/>', 14),
    external: svg('<path d="M14 4h6v6M20 4l-9 9"/><path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>', 14),
    unplug: svg('<path d="M7 17 3 21M17 7l4-4"/><path d="m9 9-3 3a4.2 4.2 0 0 0 6 6l3-3z"/><path d="m15 15 3-3a4.2 4.2 0 0 0-6-6l-3 3z"/>', 14),
    bolt: svg('<path d="M13 3 5 14h6l-1 7 8-11h-6z"/>', 14),
    check: svg('<path d="m5 12.5 4.5 4.5L19 7.5"/>', 14),
    pulse: svg('<path d="M3 12h4l2-5 4 10 2-5h6"/>', 14),
    edit: svg('<path d="M4 20h4L19 9l-4-4L4 16z"/><path d="m13.5 6.5 4 4"/>', 14),
    trash: svg('<path d="M4 7h16M10 11v6M14 11v6"/><path d="M6 7l1 13h10l1-13M9 7V4h6v3"/>', 14),
    paste: svg('<rect x="6" y="4" width="12" height="17" rx="2"/><path d="M9 4V3h6v1M9 10h6M9 14h4"/>'),
    upload: svg('<path d="M12 15V4M7.5 8.5 12 4l4.5 4.5"/><path d="M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3"/>'),
    plug: svg('<path d="M9 3v5M15 3v5"/><path d="M6 8h12v3a6 6 0 0 1-12 0z"/><path d="M12 17v4"/>'),
    file: svg('<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>', 20),
    folder: svg('<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>', 14),
    close: svg('<path d="M6 6l12 12M18 6 6 18"/>', 14),
    download: svg('<path d="M12 4v11M7.5 10.5 12 15l4.5-4.5"/><path d="M5 20h14"/>'),
    inbox: svg('<path d="M4 13h4l1.5 3h5L16 13h4"/><path d="M5.5 5h13L21 13v5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-5z"/>', 28),
    link: svg('<path d="M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1 1"/><path d="M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1-1"/>', 28),
  };

  window.OrvikUI = Object.freeze({
    hasInvoke,
    hasListen,
    invoke,
    listen,
    errorText,
    escapeHtml,
    formatBytes,
    formatDateTime,
    isBlank,
    makeToaster,
    ICONS,
  });
})();
