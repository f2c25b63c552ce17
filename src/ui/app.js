// Main window page: puts the views together (connect form, connection list, per-host checks,
// settings), polls the application's status and sessions, and holds the stored preferences the views
// read. Talks to the application only through OrvikUI.invoke / OrvikUI.listen.
(function () {
  'use strict';

  const { invoke, listen, makeToaster } = window.OrvikUI;
  const { DEFAULT_PORT, idleStatus } = window.OrvikWording;

  const POLL_MS = 1200;
  const TOAST_MS = 3200;

  const showToast = makeToaster(document.getElementById('toast-container'), TOAST_MS);
  const dialogs = window.OrvikDialogs.create({ showToast, backdrop: true });

  let preferences = null;
  let timer = null;

  function records() {
    const list = preferences && preferences.recentConnections;
    return Array.isArray(list) ? list : [];
  }

  // The views call each other through these late-bound names; all of them exist before the first call.
  const checks = window.OrvikChecks.create({ showToast, dialogs, nameOf: (session) => list.nameOf(session) });
  const settings = window.OrvikSettings.create({ onPreferences: renderPreferences });
  const list = window.OrvikConnections.create({
    showToast,
    dialogs,
    records,
    connect: { quickConnect: (record) => connect.quickConnect(record), quickHost: () => connect.quickHost() },
    checks,
    settings,
    onPreferences: renderPreferences,
    refresh: async () => {
      await refreshSessions();
      await refreshStatus();
    },
  });
  const connect = window.OrvikConnect.create({
    showToast,
    dialogs,
    port: settings.port,
    reloadPreferences: loadPreferences,
    refreshSessions,
    onQuickChange: () => list.rerender(),
  });
  window.OrvikTitlebar.bind({ showToast });

  function renderPreferences(prefs) {
    if (!prefs || typeof prefs !== 'object') return;
    preferences = prefs;
    settings.show(prefs);
    list.rerender();
  }

  async function loadPreferences() {
    try {
      renderPreferences(await invoke('get_viewer_preferences'));
    } catch (_) {
      // keep the last preferences
    }
  }

  async function refreshStatus() {
    let status;
    try {
      status = await invoke('get_viewer_status');
    } catch (err) {
      connect.pollFailed(err);
      return;
    }
    connect.polled(status);
    await refreshSessions();
  }

  async function refreshSessions() {
    let sessions;
    try {
      sessions = await invoke('get_viewer_sessions');
    } catch (_) {
      return;
    }
    list.render(Array.isArray(sessions) ? sessions : []);
  }

  function registerEvents() {
    if (!window.OrvikUI.hasListen()) return;
    listen('viewer-deep-link-start', () => connect.deepLinkStarted()).catch(() => {});
    listen('viewer-deep-link-error', (payload) => connect.deepLinkFailed(payload)).catch(() => {});
    listen('viewer-preferences-changed', () => loadPreferences()).catch(() => {});
  }

  async function start() {
    registerEvents();
    if (!window.OrvikUI.hasInvoke()) {
      renderPreferences({ defaultPort: DEFAULT_PORT, ipv4Only: false, recentConnections: [] });
      connect.applyStatus(idleStatus());
      return;
    }
    if (timer) clearInterval(timer);
    timer = setInterval(refreshStatus, POLL_MS);
    invoke('get_viewer_app_info')
      .then((info) => {
        if (info && info.version) document.getElementById('app-version').textContent = 'v' + info.version;
      })
      .catch(() => {});
    await loadPreferences();
    await refreshStatus();
  }

  start();
})();
