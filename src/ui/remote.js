// Remote window page: the window's chrome over the hosts' pages. One tab per live host; the selected
// host's interface is a browser view of its own under this transparent page (show_remote_host), which
// takes the title bar only (toasts show inside it), and the whole window over a dimmed picture of the
// host's page while a question or the downloads panel is open (set_remote_chrome). The recent-connection, disconnect and
// close questions live here; the downloads panel in downloads.js, the dialog itself in dialogs.js.
(function () {
  'use strict';

  const { invoke, listen, errorText, html, setHtml, isBlank } = window.OrvikUI;
  const { DEFAULT_NAME, TAB_LABELS } = window.OrvikWording;

  const POLL_MS = 1200;
  const TOAST_MS = 2800;
  const TITLE_PREFIX = 'Orvik Viewer - ';

  const state = {
    sessions: [],
    preferences: null,
    currentHostId: '',
    currentUrl: '',
    shownHost: '',
    chromeKey: '',
    recentPromptHost: null,
    timer: null,
    tabsKey: null,
  };

  const $ = (id) => document.getElementById(id);
  const el = {
    tabbar: $('remote-tabbar'),
    main: $('remote-main'),
    backdrop: $('remote-backdrop'),
    hostPicture: $('host-picture'),
    toasts: $('toast-container'),
    confirmModal: $('confirm-modal'),
  };

  const showToast = window.OrvikUI.makeToaster($('toast-container'), TOAST_MS);
  const dialogs = window.OrvikDialogs.create({
    showToast,
    onConfirmClosed: () => {
      state.recentPromptHost = null;
    },
  });
  let downloadsPanel = null;

  const isLive = (s) => s && (s.phase === 'connected' || s.phase === 'reconnecting');

  function liveSessions() {
    return state.sessions.filter(isLive);
  }

  function sessionFor(host) {
    return state.sessions.find((s) => s.hostNodeId === host) || null;
  }

  function displayName(host) {
    const records = state.preferences && Array.isArray(state.preferences.recentConnections)
      ? state.preferences.recentConnections
      : [];
    const record = records.find((r) => r.hostNodeId === host);
    if (record && !isBlank(record.displayName)) return record.displayName;
    if (!isBlank(host)) return host;
    return DEFAULT_NAME;
  }

  // ---- Refresh and tabs ------------------------------------------------------------------------

  async function refreshRemoteState() {
    try {
      const [sessions, preferences] = await Promise.all([
        invoke('get_viewer_sessions'),
        invoke('get_viewer_preferences'),
      ]);
      state.sessions = Array.isArray(sessions) ? sessions : [];
      state.preferences = preferences;
      renderTabs();
    } catch (err) {
      showToast('读取远程状态失败：' + errorText(err), 'warning');
    }
  }

  function withAccessParam(address) {
    try {
      const url = new URL(address);
      url.searchParams.set('access', 'remote');
      return url.toString();
    } catch (_) {
      return address;
    }
  }

  // The part of the window this page takes: the title bar (toasts show inside it), or all of it
  // while the host's page must wait (a question, the downloads panel) or there is none.
  function syncChrome() {
    const panelOpen = !!(downloadsPanel && downloadsPanel.isOpen());
    const hasHost = state.currentUrl !== '';
    el.backdrop.hidden = !(hasHost && panelOpen && el.confirmModal.hidden);
    placeToasts();
    if (!window.OrvikUI.hasInvoke()) return;
    const titleBar = Math.ceil(document.querySelector('.titlebar').getBoundingClientRect().bottom);
    const shape = { cover: !hasHost || panelOpen || !el.confirmModal.hidden, titleBar };
    const key = JSON.stringify(shape);
    if (key === state.chromeKey) return;
    state.chromeKey = key;
    if (!shape.cover || !hasHost) showHostPicture(null);
    invoke('set_remote_chrome', shape)
      .then((answer) => {
        if (shape.cover && hasHost && state.chromeKey === key) showHostPicture(answer);
      })
      .catch(() => {
        state.chromeKey = '';
      });
  }

  // Over a host's page toasts sit in the title bar: from the tools leftwards, over the free part
  // of the bar (over the last tabs too when that is narrow: a toast lasts seconds).
  function placeToasts() {
    const root = document.documentElement.style;
    const tools = document.querySelector('.title-tools').getBoundingClientRect();
    const last = el.tabbar.lastElementChild;
    const tabsEnd = (last || el.tabbar).getBoundingClientRect()[last ? 'right' : 'left'];
    const right = Math.max(0, Math.round(window.innerWidth - tools.left + 8));
    const free = Math.round(tools.left - 8 - tabsEnd - 8);
    root.setProperty('--toast-right', right + 'px');
    root.setProperty('--toast-width', Math.min(520, Math.max(260, free)) + 'px');
  }

  // The host's view as it was when this page took the whole window: {hostPicture, top}, or nothing.
  function showHostPicture(answer) {
    const picture = el.hostPicture;
    const src = answer && typeof answer.hostPicture === 'string' && answer.hostPicture.startsWith('data:image/')
      ? answer.hostPicture : '';
    if (!src) {
      picture.hidden = true;
      picture.removeAttribute('src');
      return;
    }
    const top = Math.max(0, Number(answer.top) || 0);
    picture.style.top = top + 'px';
    picture.style.height = 'calc(100vh - ' + top + 'px)';
    picture.src = src;
    picture.hidden = false;
  }

  function showHost(host, url) {
    document.documentElement.classList.toggle('has-host', url !== '');
    el.main.classList.toggle('has-frame', url !== '');
    syncChrome();
    if (!window.OrvikUI.hasInvoke()) return;
    invoke('show_remote_host', { hostNodeId: host, url }).catch((err) => showToast('操作失败：' + errorText(err), 'warning'));
  }

  // Shows the host's page only when the host or its address changes, so polling never reloads it.
  function loadFrame(address) {
    const next = withAccessParam(address);
    if (next === state.currentUrl && state.currentHostId === state.shownHost) return;
    state.currentUrl = next;
    state.shownHost = state.currentHostId;
    showHost(state.currentHostId, next);
  }

  function blankFrame() {
    state.currentUrl = '';
    state.shownHost = '';
    showHost('', '');
  }

  function tabHtml(session) {
    const host = session.hostNodeId;
    const name = displayName(host);
    const initial = Array.from(String(name).trim())[0] || 'O';
    const selected = host === state.currentHostId;
    const reconnecting = session.phase === 'reconnecting';
    return html`<div class="remote-tab${selected ? ' selected' : ''}" role="button" tabindex="0" data-host="${host}" aria-label="切换到 ${name}" aria-pressed="${selected}">
      <span class="tab-badge" aria-hidden="true">${initial}</span>
      <span class="tab-name">${name}</span>
      <span class="tab-status${reconnecting ? ' reconnecting' : ''}">${TAB_LABELS[reconnecting ? 'reconnecting' : 'connected']}</span>
      <button type="button" class="tab-close" data-action="close-tab" aria-label="断开 ${name}" title="断开 ${name}">×</button>
    </div>`;
  }

  function renderTabs() {
    const live = liveSessions();
    if (live.length === 0) {
      if (state.tabsKey !== 'empty') {
        state.tabsKey = 'empty';
        setHtml(el.tabbar, html`<span class="tabbar-empty">暂无远程设备</span>`);
      }
      // An ended host's page goes with it: its port may be another host's next.
      if (state.shownHost) blankFrame();
      return;
    }
    if (!live.some((s) => s.hostNodeId === state.currentHostId)) state.currentHostId = live[0].hostNodeId;

    // Rebuilding identical tabs every poll would drop focus and clicks that straddle the rebuild.
    const key = JSON.stringify([live.map((s) => [s.hostNodeId, s.phase, displayName(s.hostNodeId)]), state.currentHostId]);
    if (key !== state.tabsKey) {
      state.tabsKey = key;
      const focusedHost = el.tabbar.contains(document.activeElement)
        ? [document.activeElement.closest('.remote-tab')?.dataset.host, document.activeElement.dataset.action]
        : null;
      setHtml(el.tabbar, html`${live.map(tabHtml)}`);
      if (focusedHost && focusedHost[0]) {
        const tab = [...el.tabbar.querySelectorAll('.remote-tab')].find((t) => t.dataset.host === focusedHost[0]);
        const target = tab && (focusedHost[1] ? tab.querySelector('[data-action="' + focusedHost[1] + '"]') : tab);
        if (target) target.focus();
      }
    }

    const selected = live.find((s) => s.hostNodeId === state.currentHostId);
    if (selected && selected.proxyUrl) {
      loadFrame(selected.proxyUrl);
      document.title = TITLE_PREFIX + displayName(selected.hostNodeId);
    }
  }

  function setCurrentHost(host) {
    if (!host) return;
    state.currentHostId = host;
    const session = sessionFor(host);
    if (session && session.proxyUrl) {
      loadFrame(session.proxyUrl);
      document.title = TITLE_PREFIX + displayName(host);
    }
    renderTabs();
  }

  // ---- Questions -------------------------------------------------------------------------------

  function askDisconnect(host) {
    const name = displayName(host);
    dialogs.confirm({
      title: '断开远程设备',
      message: '确定断开“' + name + '”吗？',
      confirmLabel: '断开连接',
      danger: true,
      onConfirm: async () => {
        await invoke('disconnect_viewer_host', { hostNodeId: host });
        await refreshRemoteState();
        showToast('已断开 ' + name + '。', 'success');
        if (state.currentHostId && sessionFor(state.currentHostId)) {
          setCurrentHost(state.currentHostId);
        } else {
          const next = liveSessions()[0];
          if (next) setCurrentHost(next.hostNodeId);
        }
        if (liveSessions().length === 0) blankFrame();
      },
    });
  }

  function promptRecentConnection(host) {
    if (!host || state.recentPromptHost === host) return;
    const name = displayName(host);
    dialogs.confirm({
      title: '添加到最近连接？',
      message: '保存后可以直接从最近连接列表快速访问此显微镜。',
      inputLabel: '连接名称',
      inputValue: name,
      inputPlaceholder: '例如：实验室显微镜',
      confirmLabel: '添加',
      cancelLabel: '暂不添加',
      danger: false,
      onConfirm: async (text) => {
        const chosen = String(text || name).trim() || name;
        const prefs = await invoke('rename_recent_connection', { hostNodeId: host, displayName: chosen });
        if (prefs) state.preferences = prefs;
        await refreshRemoteState();
        showToast('已将 ' + chosen + ' 添加到最近连接。', 'success');
      },
      onCancel: async () => {
        const prefs = await invoke('remove_recent_connection', { hostNodeId: host });
        if (prefs) state.preferences = prefs;
        renderTabs();
      },
    });
    state.recentPromptHost = host;
  }

  function askClose() {
    const count = state.sessions.length;
    dialogs.confirm({
      title: '关闭远程窗口',
      message:
        count > 0
          ? '关闭窗口将断开当前 ' + count + ' 个连接。也可以最小化窗口并保持连接。'
          : '关闭窗口将断开当前连接。也可以最小化窗口并保持连接。',
      cancelLabel: '最小化窗口',
      confirmLabel: '断开全部连接',
      danger: true,
      onCancel: () => invoke('minimize_window'),
      onConfirm: async () => {
        await invoke('disconnect_all_viewer_hosts');
        state.sessions = [];
        state.currentHostId = '';
        blankFrame();
        renderTabs();
      },
    });
  }

  // ---- Binding ---------------------------------------------------------------------------------

  function selectTab(tab) {
    if (tab && tab.dataset.host) setCurrentHost(tab.dataset.host);
  }

  function bind() {
    el.tabbar.addEventListener('click', (event) => {
      const tab = event.target.closest('.remote-tab');
      if (!tab) return;
      if (event.target.closest('[data-action="close-tab"]')) {
        event.stopPropagation();
        askDisconnect(tab.dataset.host);
        return;
      }
      selectTab(tab);
    });
    el.tabbar.addEventListener('keydown', (event) => {
      const tab = event.target.closest('.remote-tab');
      if (!tab || event.target !== tab) return;
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        selectTab(tab);
      }
    });

    // A question open takes Escape first (dialogs.js marks the key as used).
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (downloadsPanel && downloadsPanel.isOpen()) {
        downloadsPanel.close();
        $('btn-downloads').focus();
      }
    });

    // The window's share for this page follows what is open on it.
    const watch = new MutationObserver(syncChrome);
    watch.observe(el.confirmModal, { attributes: true, attributeFilter: ['hidden'] });
    watch.observe($('download-panel'), { attributes: true, attributeFilter: ['hidden'] });
    watch.observe(el.toasts, { childList: true });
    window.addEventListener('resize', syncChrome);

    window.OrvikTitlebar.bind({ showToast, controls: 'button, .remote-tab' });
  }

  async function start() {
    bind();
    downloadsPanel = window.OrvikDownloads.create({ showToast });
    if (!window.OrvikUI.hasInvoke()) {
      document.title = TITLE_PREFIX + '远程控制（预览）';
      blankFrame();
      return;
    }
    // A reloaded or re-targeted page picks up the downloads that were running or done before.
    invoke('get_viewer_downloads').then(downloadsPanel.restore, () => {});
    syncChrome();
    try {
      await listen('viewer-remote-close-requested', askClose);
    } catch (err) {
      showToast('关闭事件监听初始化失败：' + errorText(err), 'warning');
    }

    const query = new URLSearchParams(window.location.search);
    const requested = query.get('hostNodeId') || '';
    const promptRecent = query.get('promptRecent') === '1';
    state.currentHostId = requested;
    if (!requested) document.title = TITLE_PREFIX + '远程控制';

    await refreshRemoteState();
    if (requested && sessionFor(requested)) {
      setCurrentHost(requested);
    } else {
      const first = liveSessions()[0];
      if (first) setCurrentHost(first.hostNodeId);
    }
    if (promptRecent && requested && state.currentHostId === requested) promptRecentConnection(requested);

    if (state.timer) clearInterval(state.timer);
    state.timer = setInterval(refreshRemoteState, POLL_MS);
  }

  start().catch((err) => showToast('初始化远程窗口失败：' + errorText(err), 'warning'));
})();
