// The page side of the shell bridge: window.orvikShell = { invoke(command, args), listen(event, handler) }.
// Injected into the top frame of our own pages only, before their scripts run; qwebchannel.js is
// placed at the marker below so that QWebChannel stays local to this function.
(function () {
  'use strict';
  if (window.orvikShell !== undefined || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  if (window.top !== window || location.protocol !== 'orvik-ui:') return;

  @QWEBCHANNEL@

  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function parse(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      return text;
    }
  }

  const ready = new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.shell;
      bridge.replied.connect((id, ok, text) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(parse(text));
        else call.reject(text);
      });
      bridge.emitted.connect((event, payload) => {
        const handlers = listeners.get(event);
        if (!handlers) return;
        const message = { event, payload: parse(payload) };
        for (const handler of Array.from(handlers)) {
          try {
            handler(message);
          } catch (e) {
            console.error(e);
          }
        }
      });
      resolve(bridge);
    });
  });

  // Events the application sent before the page listened are held until this says so: once the
  // channel is up and the document's scripts have run (they attach their listeners as they run),
  // after every DOMContentLoaded handler.
  const parsed = new Promise((resolve) => {
    if (document.readyState !== 'loading') resolve();
    else document.addEventListener('DOMContentLoaded', () => setTimeout(resolve, 0), { once: true });
  });
  Promise.all([ready, parsed]).then(([bridge]) => bridge.pageReady());

  function invoke(command, args) {
    return ready.then(
      (bridge) =>
        new Promise((resolve, reject) => {
          let text;
          try {
            text = JSON.stringify(args === undefined || args === null ? {} : args);
          } catch (e) {
            reject(String(e));
            return;
          }
          const id = nextId++;
          pending.set(id, { resolve, reject });
          bridge.invoke(id, String(command), text);
        }),
    );
  }

  // Returns a function that removes the handler again.
  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('orvikShell.listen: handler must be a function');
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name).delete(handler);
  }

  Object.defineProperty(window, 'orvikShell', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // The page's title bar moves the window: elements marked data-drag-region (or styled with
  // app-region: drag), except the controls inside them. Double clicks are the page's own.
  function inDragRegion(target) {
    if (!(target instanceof Element)) return false;
    const controls = 'button, a, input, textarea, select, label, [role="button"], [role="tab"], [tabindex], [data-no-drag]';
    if (target.closest(controls))
      return false;
    for (let el = target; el; el = el.parentElement) {
      if (el.hasAttribute('data-drag-region')) return true;
      const style = getComputedStyle(el);
      const region = style.getPropertyValue('app-region') || style.getPropertyValue('-webkit-app-region');
      if (region === 'drag') return true;
      if (region === 'no-drag') return false;
    }
    return false;
  }

  // The move starts once the pointer travels, so clicks and double clicks still reach the page.
  let pressedAt = null;
  window.addEventListener('mousedown', (e) => {
    pressedAt = e.button === 0 && inDragRegion(e.target) ? { x: e.screenX, y: e.screenY } : null;
    if (pressedAt) e.preventDefault();
  });
  window.addEventListener('mousemove', (e) => {
    if (!pressedAt) return;
    if (!(e.buttons & 1)) {
      pressedAt = null;
      return;
    }
    if (Math.abs(e.screenX - pressedAt.x) + Math.abs(e.screenY - pressedAt.y) < 4) return;
    pressedAt = null;
    ready.then((bridge) => bridge.startMove());
  });
  window.addEventListener('mouseup', () => {
    pressedAt = null;
  });
})();
