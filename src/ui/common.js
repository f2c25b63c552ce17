// Helpers shared by the main and remote pages: the shell bridge, markup, text formatting, toasts and icons.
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

  // Markup built by `html` or marked by `trusted`; anything else interpolated is text and gets escaped.
  class SafeHtml {
    constructor(text) {
      this.text = text;
    }
    toString() {
      return this.text;
    }
  }

  function trusted(text) {
    return new SafeHtml(String(text));
  }

  function interpolate(value) {
    if (value instanceof SafeHtml) return value.text;
    if (Array.isArray(value)) return value.map(interpolate).join('');
    return escapeHtml(value);
  }

  // A line break and the indent after it are layout of the source, not of the page.
  const literal = (part) => part.replace(/\n\s*/g, '');

  // html`<b>${name}</b>` escapes `name` unless it is itself html`...` or trusted(); arrays are joined.
  function html(strings, ...values) {
    let out = literal(strings[0]);
    for (let i = 0; i < values.length; i += 1) out += interpolate(values[i]) + literal(strings[i + 1]);
    return new SafeHtml(out);
  }

  // The only way the pages write markup: plain strings are refused, so nothing unescaped slips in.
  function setHtml(node, fragment) {
    if (!(fragment instanceof SafeHtml)) throw new TypeError('setHtml takes html`...` fragments only');
    node.innerHTML = fragment.text;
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

  // The async clipboard first, the selection copy where the page may not use it.
  async function copyText(text) {
    if (isBlank(text)) throw new Error('empty');
    if (navigator.clipboard && navigator.clipboard.writeText) {
      try {
        await navigator.clipboard.writeText(String(text));
        return;
      } catch (_) {
        // fall back to the selection copy below
      }
    }
    const area = document.createElement('textarea');
    area.value = String(text);
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    if (!ok) throw new Error('copy failed');
  }

  // Toasts stack; each lives `visibleMs` and fades out over 300 ms before it is removed.
  function makeToaster(container, visibleMs) {
    return function showToast(message, type) {
      if (!message || !container) return;
      const kind = type === 'success' || type === 'warning' ? type : 'info';
      const el = document.createElement('div');
      el.className = 'toast toast-' + kind;
      setHtml(el, html`<span class="toast-icon" aria-hidden="true">${ICONS[kind]}</span>`);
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

  // Every icon of both pages. Markup asks for one with <svg data-icon="name">; attributes written there
  // (width, height, stroke-width) win over the defaults here.
  const SHAPES = {
    info: ['<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>'],
    success: ['<circle cx="12" cy="12" r="9"/><path d="m8 12.5 2.7 2.7L16 10"/>'],
    warning: ['<path d="M10.3 4.3 2.8 17.5A2 2 0 0 0 4.5 20.5h15a2 2 0 0 0 1.7-3L13.7 4.3a2 2 0 0 0-3.4 0Z"/><path d="M12 10v4M12 17h.01"/>'],
    alert: ['<circle cx="12" cy="12" r="9"/><path d="M12 7.5v5.5M12 16.5h.01"/>', 20],
    device: ['<path d="M9 3h4l-1 6"/><path d="M11 9a5 5 0 0 1 5 5"/><path d="M7 14a5 5 0 0 0 10 0"/><path d="M5 21h14M12 19v2"/><circle cx="12" cy="14" r="1.4"/>', 20],
    more: ['<circle cx="5" cy="12" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="19" cy="12" r="1.2"/>'],
    chevron: ['<path d="m9 6 6 6-6 6"/>', 14],
    expand: ['<path d="m6 9 6 6 6-6"/>', 14],
    external: ['<path d="M14 4h6v6M20 4l-9 9"/><path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>', 14],
    unplug: ['<path d="M7 17 3 21M17 7l4-4"/><path d="m9 9-3 3a4.2 4.2 0 0 0 6 6l3-3z"/><path d="m15 15 3-3a4.2 4.2 0 0 0-6-6l-3 3z"/>', 14],
    check: ['<path d="m5 12.5 4.5 4.5L19 7.5"/>', 14],
    pulse: ['<path d="M3 12h4l2-5 4 10 2-5h6"/>', 14],
    edit: ['<path d="M4 20h4L19 9l-4-4L4 16z"/><path d="m13.5 6.5 4 4"/>', 14],
    trash: ['<path d="M4 7h16M10 11v6M14 11v6"/><path d="M6 7l1 13h10l1-13M9 7V4h6v3"/>', 14],
    paste: ['<rect x="6" y="4" width="12" height="17" rx="2"/><path d="M9 4V3h6v1M9 10h6M9 14h4"/>'],
    upload: ['<path d="M12 15V4M7.5 8.5 12 4l4.5 4.5"/><path d="M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3"/>'],
    lock: ['<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>', 14],
    tip: ['<path d="M9 18h6M10 21h4"/><path d="M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2.1h5c0-.9.4-1.6 1-2.1A6 6 0 0 0 12 3z"/>'],
    help: ['<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6v.6M12 17h.01"/>'],
    sliders: ['<path d="M4 7h10M18 7h2M4 17h4M12 17h8"/><circle cx="16" cy="7" r="2"/><circle cx="10" cy="17" r="2"/>'],
    file: ['<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>', 20],
    folder: ['<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>', 14],
    close: ['<path d="M6 6l12 12M18 6 6 18"/>', 14],
    download: ['<path d="M12 4v11M7.5 10.5 12 15l4.5-4.5"/><path d="M5 20h14"/>'],
    inbox: ['<path d="M4 13h4l1.5 3h5L16 13h4"/><path d="M5.5 5h13L21 13v5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-5z"/>', 28],
    link: ['<path d="M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1 1"/><path d="M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1-1"/>', 28],
    // Window buttons: a 12-unit box, hairline strokes on the shapes themselves.
    minimize: ['<path d="M2 6.5h8" stroke="currentColor" stroke-width="1.2"/>', 12, '0 0 12 12', true],
    maximize: ['<rect x="2" y="2" width="8" height="8" rx="1" fill="none" stroke="currentColor" stroke-width="1.2"/>', 12, '0 0 12 12', true],
    'window-close': ['<path d="M2.5 2.5l7 7M9.5 2.5l-7 7" stroke="currentColor" stroke-width="1.2"/>', 12, '0 0 12 12', true],
  };

  function iconAttributes(name) {
    const [, size = 16, viewBox = '0 0 24 24', bare = false] = SHAPES[name];
    const attrs = { viewBox, width: size, height: size };
    if (!bare) {
      Object.assign(attrs, {
        fill: 'none',
        stroke: 'currentColor',
        'stroke-width': '1.8',
        'stroke-linecap': 'round',
        'stroke-linejoin': 'round',
      });
    }
    attrs['aria-hidden'] = 'true';
    attrs.focusable = 'false';
    return attrs;
  }

  const ICONS = Object.freeze(
    Object.fromEntries(
      Object.keys(SHAPES).map((name) => {
        const attrs = Object.entries(iconAttributes(name))
          .map(([k, v]) => k + '="' + v + '"')
          .join(' ');
        return [name, trusted('<svg ' + attrs + '>' + SHAPES[name][0] + '</svg>')];
      }),
    ),
  );

  // Fills the page's icon placeholders from the table above.
  function fillIcons(root) {
    for (const node of (root || document).querySelectorAll('svg[data-icon]')) {
      const name = node.dataset.icon;
      if (!SHAPES[name]) continue;
      for (const [k, v] of Object.entries(iconAttributes(name))) if (!node.hasAttribute(k)) node.setAttribute(k, v);
      node.innerHTML = SHAPES[name][0];
    }
  }

  window.OrvikUI = Object.freeze({
    hasInvoke,
    hasListen,
    invoke,
    listen,
    errorText,
    html,
    trusted,
    setHtml,
    formatBytes,
    formatDateTime,
    isBlank,
    copyText,
    makeToaster,
    ICONS,
    fillIcons,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => fillIcons());
  else fillIcons();
})();
