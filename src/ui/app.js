// Main window page: pairing-code entry and connect, live sessions and recent connections, settings and
// diagnostics. Talks to the application only through OrvikUI.invoke / OrvikUI.listen.
(function () {
  'use strict';

  const { invoke, listen, errorText, escapeHtml, formatDateTime, isBlank, ICONS } = window.OrvikUI;

  const POLL_MS = 1200;
  const TOAST_MS = 3200;
  const DEFAULT_PORT = 8088;
  const DEFAULT_NAME = '远程显微镜';
  const KNOWN_PHASES = ['idle', 'starting', 'connecting', 'connected', 'reconnecting', 'error'];
  const BUSY_PHASES = ['connecting', 'starting', 'reconnecting'];
  const CODE_PATTERN = /OV1\.[A-Za-z0-9_-]+/;

  const state = {
    ipv4Only: false,
    connecting: false,
    timer: null,
    lastStatus: null,
    lastPhase: null,
    connectionError: null,
    preferences: null,
    recentConnectingHost: null,
    activeSessions: [],
    expandedHosts: new Set(),
    hostDiagnostics: new Map(),
    renameTarget: null,
    confirmAction: null,
    diagnosticHost: null,
    listKey: null,
  };

  const $ = (id) => document.getElementById(id);
  const el = {
    connectCard: $('connect-card'),
    codeInput: $('pairing-code'),
    connectBtn: $('connect-btn'),
    pasteBtn: $('paste-btn'),
    importBtn: $('import-btn'),
    importInput: $('import-input'),
    list: $('connection-list'),
    onlineBadge: $('online-badge'),
    clearRecentBtn: $('clear-recent-btn'),
    portInput: $('port-input'),
    ipv4Toggle: $('toggle-ipv4'),
    copyDiagBtn: $('copy-diagnostics-btn'),
    exportDiagBtn: $('export-diagnostics-btn'),
    diagResult: $('diagnostic-result'),
    diagPath: $('diagnostic-path'),
    overviewOnline: $('overview-online'),
    overviewSaved: $('overview-saved'),
    errorModal: $('error-modal'),
    renameModal: $('rename-modal'),
    renameMessage: $('rename-modal-message'),
    renameInput: $('rename-input'),
    renameSave: $('rename-modal-save'),
    diagModal: $('diagnostic-modal'),
    diagModalTitle: $('diagnostic-modal-title'),
    diagModalMessage: $('diagnostic-modal-message'),
    diagModalResult: $('diagnostic-modal-result'),
    diagModalChecks: $('diagnostic-modal-checks'),
    confirmModal: $('confirm-modal'),
    confirmTitle: $('confirm-modal-title'),
    confirmMessage: $('confirm-modal-message'),
    confirmBtn: $('confirm-modal-confirm'),
    confirmCancel: $('confirm-modal-cancel'),
  };

  const showToast = window.OrvikUI.makeToaster($('toast-container'), TOAST_MS);

  // ---- Pairing code and port -------------------------------------------------------------------

  function readPort() {
    const n = parseInt(el.portInput.value, 10);
    return Number.isNaN(n) ? DEFAULT_PORT : n;
  }

  function extractPairingCode(text) {
    const source = String(text ?? '');
    const match = source.match(CODE_PATTERN);
    return match ? match[0] : source.trim();
  }

  function errorRecord(message, port) {
    const p = port ?? readPort();
    return {
      phase: 'error',
      phaseLabel: '需要处理',
      message,
      detail: '',
      port: p,
      proxyUrl: 'http://127.0.0.1:' + p,
      transportKind: null,
      transportDetail: null,
      hostNodeId: null,
      error: message,
      savedPort: null,
      reconnectCount: 0,
      lastHealthCheck: null,
    };
  }

  function idleStatus() {
    return {
      phase: 'idle',
      phaseLabel: '未连接',
      message: '等待用户输入配对码。',
      detail: '',
      port: DEFAULT_PORT,
      proxyUrl: 'http://127.0.0.1:' + DEFAULT_PORT,
      transportKind: null,
      transportDetail: null,
      hostNodeId: null,
      error: null,
      savedPort: DEFAULT_PORT,
      reconnectCount: 0,
      lastHealthCheck: null,
    };
  }

  function normalizePhase(phase) {
    return KNOWN_PHASES.includes(phase) ? phase : 'idle';
  }

  // ---- Status ----------------------------------------------------------------------------------

  function applyStatus(status) {
    const first = state.lastStatus === null;
    const previous = state.lastPhase;
    const phase = normalizePhase(status && status.phase);
    state.lastStatus = status;
    state.lastPhase = phase;
    // The layout has no status display; the phase is kept on the card for styling and tests.
    el.connectCard.dataset.phase = phase;
    if (!BUSY_PHASES.includes(phase)) state.connecting = false;
    if (!first) {
      if (phase === 'connected' && previous && previous !== 'connected') {
        showToast('远程访问已就绪，可以开始使用显微镜。', 'success');
      } else if (previous === 'connected' && phase === 'reconnecting') {
        showToast('远程连接已中断，正在自动恢复。', 'warning');
      }
    }
    updateConnectButton();
  }

  function setButtonLoading(button, loading) {
    const label = button.querySelector('.btn-label');
    if (loading) {
      if (!button.classList.contains('loading') && label) button.dataset.label = label.textContent;
      if (label) label.textContent = '正在连接';
      button.classList.add('loading');
      button.setAttribute('aria-busy', 'true');
    } else {
      if (button.classList.contains('loading') && label && button.dataset.label !== undefined) {
        label.textContent = button.dataset.label;
      }
      button.classList.remove('loading');
      button.removeAttribute('aria-busy');
    }
  }

  function updateConnectButton() {
    const quick = !!state.recentConnectingHost;
    const loading = !quick && (state.connecting || BUSY_PHASES.includes(state.lastPhase));
    setButtonLoading(el.connectBtn, loading);
    el.connectBtn.disabled = loading || quick;
  }

  async function refreshStatus() {
    let status;
    try {
      status = await invoke('get_viewer_status');
    } catch (err) {
      applyStatus(errorRecord(errorText(err)));
      return;
    }
    if (state.connectionError && normalizePhase(status && status.phase) === 'idle') {
      applyStatus(state.connectionError);
    } else {
      applyStatus(status);
    }
    await refreshSessions();
  }

  async function refreshSessions() {
    let sessions;
    try {
      sessions = await invoke('get_viewer_sessions');
    } catch (_) {
      return;
    }
    renderConnectionList(Array.isArray(sessions) ? sessions : [], recentRecords());
  }

  function startPolling() {
    if (state.timer) clearInterval(state.timer);
    state.timer = setInterval(refreshStatus, POLL_MS);
  }

  // ---- Preferences -----------------------------------------------------------------------------

  function recentRecords() {
    const list = state.preferences && state.preferences.recentConnections;
    return Array.isArray(list) ? list : [];
  }

  function recentFor(hostId) {
    return recentRecords().find((r) => r.hostNodeId === hostId) || null;
  }

  async function loadPreferences() {
    try {
      renderPreferences(await invoke('get_viewer_preferences'));
    } catch (_) {
      // keep the last preferences
    }
  }

  function renderToggle() {
    el.ipv4Toggle.querySelector('.toggle-label').textContent = state.ipv4Only ? '优先 IPv4' : '自动网络';
    el.ipv4Toggle.classList.toggle('active', state.ipv4Only);
    el.ipv4Toggle.setAttribute('aria-pressed', state.ipv4Only ? 'true' : 'false');
  }

  function renderPreferences(prefs) {
    if (!prefs || typeof prefs !== 'object') return;
    state.preferences = prefs;
    if (prefs.defaultPort) el.portInput.value = String(prefs.defaultPort);
    state.ipv4Only = prefs.ipv4Only === true;
    renderToggle();
    renderConnectionList(state.activeSessions, recentRecords());
  }

  async function savePreferences(options) {
    const args = {
      defaultPort: options.defaultPort ?? readPort(),
      autoOpenRemote: true,
      ipv4Only: options.ipv4Only ?? state.ipv4Only,
    };
    try {
      renderPreferences(await invoke('save_viewer_preferences', args));
      return true;
    } catch (err) {
      el.diagResult.textContent = '保存设置失败：' + errorText(err);
      return false;
    }
  }

  // ---- Connect ---------------------------------------------------------------------------------

  async function connect() {
    const code = extractPairingCode(el.codeInput.value.trim());
    el.codeInput.value = code;
    state.connectionError = null;
    if (!code) {
      state.connectionError = errorRecord('请复制显微镜端生成的完整连接码，然后粘贴到输入框中。');
      applyStatus(state.connectionError);
      showToast('请复制显微镜端生成的完整连接码，然后粘贴到输入框中。', 'warning');
      el.codeInput.focus();
      return;
    }
    setButtonLoading(el.connectBtn, true);
    el.connectBtn.disabled = true;
    state.connecting = true;
    try {
      const status = await invoke('connect_viewer', {
        pairingCode: code,
        preferredPort: readPort(),
        autoOpenRemote: true,
      });
      state.connecting = false;
      applyStatus(status);
      loadPreferences();
    } catch (err) {
      state.connecting = false;
      state.connectionError = errorRecord(errorText(err));
      applyStatus(state.connectionError);
      openModal(el.errorModal);
    }
    await refreshSessions();
  }

  function focusCodeInput() {
    el.codeInput.focus();
    const reduce = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    el.codeInput.scrollIntoView({ block: 'center', behavior: reduce ? 'auto' : 'smooth' });
  }

  async function quickConnect(record) {
    if (!record.quickConnectAvailable) {
      showToast('此历史记录需要重新粘贴连接码连接一次，之后即可使用快速连接。', 'warning');
      focusCodeInput();
      return;
    }
    state.recentConnectingHost = record.hostNodeId;
    state.connectionError = null;
    updateConnectButton();
    renderConnectionList(state.activeSessions, recentRecords());
    try {
      const status = await invoke('connect_recent_viewer', { hostNodeId: record.hostNodeId });
      applyStatus(status);
      loadPreferences();
    } catch (err) {
      state.connectionError = errorRecord(errorText(err), record.lastPort || undefined);
      applyStatus(state.connectionError);
      openModal(el.errorModal);
    } finally {
      state.recentConnectingHost = null;
      updateConnectButton();
      renderConnectionList(state.activeSessions, recentRecords());
      await refreshSessions();
      await loadPreferences();
    }
  }

  // ---- Connection list -------------------------------------------------------------------------

  function sessionName(session) {
    if (!isBlank(session.displayName)) return session.displayName;
    const record = recentFor(session.hostNodeId);
    return record && !isBlank(record.displayName) ? record.displayName : DEFAULT_NAME;
  }

  function recordName(record) {
    return record && !isBlank(record.displayName) ? record.displayName : DEFAULT_NAME;
  }

  function shown(value) {
    return isBlank(value) ? '-' : String(value);
  }

  function stateLabel(session) {
    if (!isBlank(session.phaseLabel)) return session.phaseLabel;
    switch (session.phase) {
      case 'connected':
        return '已连接';
      case 'reconnecting':
        return '正在恢复连接';
      case 'connecting':
      case 'starting':
        return '正在连接';
      case 'error':
        return '需要处理';
      default:
        return '未连接';
    }
  }

  function openMenuHost() {
    const open = el.list.querySelector('.conn-row.menu-open');
    return open ? open.dataset.host : null;
  }

  function detailRows(session) {
    const rows = [
      ['状态', stateLabel(session)],
      ['连接方式', shown(session.transportKind)],
      ['本地端口', shown(session.port)],
      ['本地地址', null],
      ['远程主机', shown(session.hostNodeId)],
      ['连接详情', shown(session.transportDetail)],
      ['自动恢复', (Number(session.reconnectCount) || 0) + ' 次'],
      ['最近检查', formatDateTime(session.lastHealthCheck)],
      ['错误信息', shown(session.error)],
    ];
    return rows
      .map(([label, value]) => {
        if (label === '本地地址') {
          const url = shown(session.proxyUrl);
          const cell =
            url === '-'
              ? '<span class="detail-value">-</span>'
              : '<button type="button" class="detail-value detail-copy" data-action="copy-url" title="点击复制">' +
                escapeHtml(url) + '</button>';
          return '<div class="detail-item"><dt>本地地址</dt><dd>' + cell + '</dd></div>';
        }
        const mono = label === '远程主机' || label === '连接详情' ? ' mono' : '';
        const err = label === '错误信息' && value !== '-' ? ' detail-error' : '';
        return (
          '<div class="detail-item' + (label === '远程主机' || label === '错误信息' ? ' detail-wide' : '') + '"><dt>' +
          label + '</dt><dd class="detail-value' + mono + err + '">' + escapeHtml(value) + '</dd></div>'
        );
      })
      .join('');
  }

  function menuHtml(items) {
    return (
      '<div class="menu-wrap">' +
      '<button type="button" class="icon-btn menu-btn" data-action="menu" title="更多操作" aria-label="更多操作" ' +
      'aria-haspopup="menu" aria-expanded="false">' + ICONS.more + '</button>' +
      '<div class="row-menu" role="menu" hidden>' +
      items
        .map(
          ([action, label, icon, danger]) =>
            '<button type="button" role="menuitem" class="menu-item' + (danger ? ' danger' : '') + '" data-action="' +
            action + '">' + ICONS[icon] + '<span>' + label + '</span></button>',
        )
        .join('') +
      '</div></div>'
    );
  }

  function sessionRowHtml(session) {
    const host = session.hostNodeId || '';
    const expanded = state.expandedHosts.has(host);
    const good = session.phase === 'connected';
    const sub = (session.phaseLabel || session.phase || '连接中') + ' · ' + (session.transportKind || '连接已建立');
    return (
      '<li class="conn-row session-row highlighted' + (expanded ? ' expanded' : '') + '" data-host="' +
      escapeHtml(host) + '" data-kind="session">' +
      '<div class="row-main" tabindex="0" role="button" aria-expanded="' + expanded + '" data-action="toggle">' +
      '<span class="row-icon">' + ICONS.device +
      '<span class="status-dot ' + (good ? 'good' : 'warn') + '" aria-hidden="true"></span></span>' +
      '<span class="row-text"><span class="row-name">' + escapeHtml(sessionName(session)) + '</span>' +
      '<span class="row-sub">' + escapeHtml(sub) + '</span></span>' +
      '<span class="row-chevron" aria-hidden="true">' + ICONS.chevron + '</span>' +
      '</div>' +
      '<div class="row-tools">' +
      menuHtml([
        ['check', '检查连接', 'check'],
        ['diagnose', '一键诊断', 'pulse'],
        ['rename', '重命名', 'edit'],
      ]) +
      '</div>' +
      '<div class="row-actions session-actions">' +
      '<button type="button" class="btn btn-primary btn-sm" data-action="open"' + (good ? '' : ' disabled') + '>' +
      ICONS.external + '<span>打开远程页</span></button>' +
      '<button type="button" class="btn btn-secondary btn-sm" data-action="disconnect" title="断开该主机的连接">' +
      ICONS.unplug + '<span>断开</span></button>' +
      '</div>' +
      (expanded ? '<dl class="row-detail">' + detailRows(session) + '</dl>' : '') +
      '</li>'
    );
  }

  function recentRowHtml(record) {
    const host = record.hostNodeId || '';
    const connecting = state.recentConnectingHost === host;
    const sub =
      formatDateTime(record.lastConnectedAt) + ' · 端口 ' + (isBlank(record.lastPort) ? '-' : record.lastPort) + ' · ' +
      (record.lastTransportKind || '已记录');
    let button;
    if (record.quickConnectAvailable) {
      button =
        '<button type="button" class="btn btn-primary btn-sm' + (connecting ? ' loading' : '') + '" data-action="quick" ' +
        'title="使用受系统保护的连接码快速连接"' + (connecting ? ' disabled aria-busy="true"' : '') + '>' +
        '<span class="spinner" aria-hidden="true"></span><span class="btn-label">' + (connecting ? '正在连接' : '连接') +
        '</span></button>';
    } else {
      button =
        '<button type="button" class="btn btn-outline-warn btn-sm' + (connecting ? ' loading' : '') + '" data-action="quick" ' +
        'title="此记录创建于快速连接功能启用前，请重新粘贴连接码连接一次"' + (connecting ? ' disabled aria-busy="true"' : '') +
        '><span class="spinner" aria-hidden="true"></span><span class="btn-label">' + (connecting ? '正在连接' : '重新粘贴') +
        '</span></button>';
    }
    return (
      '<li class="conn-row recent-row" data-host="' + escapeHtml(host) + '" data-kind="recent">' +
      '<div class="row-main">' +
      '<span class="row-icon">' + ICONS.device + '</span>' +
      '<span class="row-text"><span class="row-name">' + escapeHtml(recordName(record)) + '</span>' +
      '<span class="row-sub" title="' + escapeHtml(sub) + '">' + escapeHtml(sub) + '</span></span>' +
      '</div>' +
      '<div class="row-actions">' + button +
      menuHtml([
        ['rename', '重命名', 'edit'],
        ['delete', '删除', 'trash', true],
      ]) +
      '</div></li>'
    );
  }

  function renderConnectionList(sessions, records) {
    state.activeSessions = Array.isArray(sessions) ? sessions : [];
    const openHost = openMenuHost();
    const live = new Set(state.activeSessions.map((s) => s.hostNodeId));
    for (const host of [...state.expandedHosts]) if (!live.has(host)) state.expandedHosts.delete(host);
    for (const host of [...state.hostDiagnostics.keys()]) if (!live.has(host)) state.hostDiagnostics.delete(host);

    const count = state.activeSessions.length;
    el.onlineBadge.textContent = count + ' 个在线';
    el.onlineBadge.classList.toggle('highlighted', count > 0);
    el.overviewOnline.textContent = String(count);
    el.overviewSaved.textContent = String(records.length);

    const recentRows = records.filter((r) => !live.has(r.hostNodeId));
    const empty = count === 0 && recentRows.length === 0;
    el.clearRecentBtn.disabled = empty || records.length === 0;

    // Rebuilding unchanged rows on every poll would eat clicks that straddle a rebuild and drop focus.
    const key = JSON.stringify([
      state.activeSessions.map((s) => [s, sessionName(s)]),
      recentRows,
      [...state.expandedHosts],
      state.recentConnectingHost,
    ]);
    if (key === state.listKey) return;
    state.listKey = key;

    const focused = document.activeElement;
    let focusKey = null;
    if (focused && el.list.contains(focused)) {
      const row = focused.closest('.conn-row');
      if (row) focusKey = [row.dataset.host, focused.dataset.action];
    }

    if (empty) {
      el.list.innerHTML =
        '<li class="empty-state"><span class="empty-icon" aria-hidden="true">' + ICONS.link + '</span>' +
        '<span>粘贴连接码开始连接设备</span></li>';
    } else {
      el.list.innerHTML =
        state.activeSessions.map(sessionRowHtml).join('') + recentRows.map(recentRowHtml).join('');
    }

    if (openHost) {
      const row = rowFor(openHost);
      if (row) setMenuOpen(row, true);
    }
    if (focusKey) {
      const row = rowFor(focusKey[0]);
      const target = row && focusKey[1] && row.querySelector('[data-action="' + focusKey[1] + '"]');
      if (target && !target.disabled) target.focus();
    }
  }

  function rowFor(host) {
    return [...el.list.querySelectorAll('.conn-row')].find((r) => r.dataset.host === host) || null;
  }

  function sessionFor(host) {
    return state.activeSessions.find((s) => s.hostNodeId === host) || null;
  }

  // ---- Menus -----------------------------------------------------------------------------------

  function setMenuOpen(row, open) {
    const menu = row.querySelector('.row-menu');
    const button = row.querySelector('[data-action="menu"]');
    if (!menu) return;
    menu.hidden = !open;
    row.classList.toggle('menu-open', open);
    if (button) button.setAttribute('aria-expanded', open ? 'true' : 'false');
  }

  function closeAllMenus() {
    for (const row of el.list.querySelectorAll('.conn-row.menu-open')) setMenuOpen(row, false);
  }

  async function onListClick(event) {
    const target = event.target.closest('[data-action]');
    const row = event.target.closest('.conn-row');
    if (!row) return;
    const host = row.dataset.host;
    const action = target ? target.dataset.action : null;

    if (action === 'menu') {
      const wasOpen = row.classList.contains('menu-open');
      closeAllMenus();
      if (!wasOpen) {
        setMenuOpen(row, true);
        if (event.detail === 0) row.querySelector('.menu-item')?.focus();
      }
      return;
    }
    closeAllMenus();

    if (row.dataset.kind === 'session') {
      const session = sessionFor(host);
      if (!session) return;
      switch (action) {
        case 'open':
          // The user asked for the window: a failure to open it must not pass in silence.
          invoke('open_remote_window_for_host', { hostNodeId: host }).catch((err) => showToast(errorText(err), 'warning'));
          return;
        case 'disconnect':
          try {
            await invoke('disconnect_viewer_host', { hostNodeId: host });
          } catch (_) {
            // the answer is not used
          }
          await refreshSessions();
          await refreshStatus();
          return;
        case 'check':
          runCheck(session);
          return;
        case 'diagnose':
          runDiagnostics(session);
          return;
        case 'rename':
          openRename(host, sessionName(session));
          return;
        case 'copy-url':
          copyText(session.proxyUrl).then(
            () => showToast('本地地址已复制。', 'success'),
            () => showToast('复制失败。', 'warning'),
          );
          return;
        default:
          break;
      }
      if (event.target.closest('button, input, textarea, select, a, .row-detail')) return;
      toggleExpanded(host);
      return;
    }

    const record = recentFor(host);
    if (!record) return;
    switch (action) {
      case 'quick':
        quickConnect(record);
        return;
      case 'rename':
        openRename(host, recordName(record));
        return;
      case 'delete':
        openConfirm({
          title: '删除连接记录',
          message: '确定删除“' + recordName(record) + '”的连接记录吗？',
          label: '删除',
          action: async () => {
            renderPreferences(await invoke('remove_recent_connection', { hostNodeId: host }));
            el.diagResult.textContent = '设备记录已删除。';
          },
        });
        return;
      default:
        break;
    }
  }

  function toggleExpanded(host) {
    if (state.expandedHosts.has(host)) state.expandedHosts.delete(host);
    else state.expandedHosts.add(host);
    renderConnectionList(state.activeSessions, recentRecords());
  }

  function onListKeydown(event) {
    if (event.key === 'Escape' && el.list.querySelector('.conn-row.menu-open')) {
      const row = el.list.querySelector('.conn-row.menu-open');
      closeAllMenus();
      row.querySelector('[data-action="menu"]')?.focus();
      event.stopPropagation();
      return;
    }
    const main = event.target.closest('.row-main[data-action="toggle"]');
    if (main && event.target === main && (event.key === 'Enter' || event.key === ' ')) {
      event.preventDefault();
      const row = main.closest('.conn-row');
      toggleExpanded(row.dataset.host);
    }
  }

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

  // ---- Dialogs ---------------------------------------------------------------------------------

  const modalReturnFocus = new Map();

  function openModal(modal) {
    if (modal.hidden) modalReturnFocus.set(modal, document.activeElement);
    modal.hidden = false;
    const focusable = modal.querySelector('.modal-actions .btn');
    if (modal === el.errorModal && focusable) el.errorModal.querySelector('#error-modal-retry').focus();
  }

  function closeModal(modal, restoreFocus) {
    if (modal.hidden) return;
    modal.hidden = true;
    const back = modalReturnFocus.get(modal);
    modalReturnFocus.delete(modal);
    if (restoreFocus !== false && back && document.contains(back) && typeof back.focus === 'function') back.focus();
  }

  function openRename(host, name) {
    state.renameTarget = host;
    el.renameMessage.textContent = '为此连接设置一个便于识别的名称。';
    el.renameMessage.classList.remove('error');
    el.renameInput.value = name || DEFAULT_NAME;
    el.renameSave.disabled = false;
    openModal(el.renameModal);
    el.renameInput.focus();
    el.renameInput.select();
  }

  async function saveRename() {
    const name = el.renameInput.value.trim();
    if (!name) {
      el.renameMessage.textContent = '连接名称不能为空。';
      el.renameMessage.classList.add('error');
      el.renameInput.focus();
      return;
    }
    el.renameSave.disabled = true;
    try {
      const prefs = await invoke('rename_recent_connection', { hostNodeId: state.renameTarget, displayName: name });
      renderPreferences(prefs);
      closeModal(el.renameModal);
      state.renameTarget = null;
      showToast('设备名称已更新。', 'success');
    } catch (err) {
      el.renameMessage.textContent = '重命名失败：' + errorText(err);
      el.renameMessage.classList.add('error');
    } finally {
      el.renameSave.disabled = false;
    }
  }

  function openConfirm({ title, message, label, action }) {
    el.confirmTitle.textContent = title;
    el.confirmMessage.textContent = message;
    el.confirmBtn.textContent = label || '确认';
    state.confirmAction = action;
    openModal(el.confirmModal);
    el.confirmCancel.focus();
  }

  function closeConfirm() {
    state.confirmAction = null;
    closeModal(el.confirmModal);
  }

  async function runConfirm() {
    const action = state.confirmAction;
    closeConfirm();
    if (!action) return;
    try {
      await action();
    } catch (err) {
      showToast('操作失败：' + errorText(err), 'warning');
    }
  }

  // ---- Per-host checks -------------------------------------------------------------------------

  function diagnosticName(session) {
    return sessionName(session);
  }

  function showDiagnostics(session) {
    const host = session.hostNodeId;
    state.diagnosticHost = host;
    el.diagModalTitle.textContent = diagnosticName(session) + ' · 连接诊断';
    el.diagModalMessage.textContent = '远程主机：' + host;
    renderDiagnostics(host);
    openModal(el.diagModal);
    el.diagModal.querySelector('#diagnostic-modal-close').focus();
  }

  function renderDiagnostics(host) {
    if (state.diagnosticHost !== host) return;
    const entry = state.hostDiagnostics.get(host) || { result: '', checks: null, tone: '' };
    el.diagModalResult.textContent = entry.result;
    el.diagModalResult.className = 'diag-modal-result' + (entry.tone ? ' ' + entry.tone : '');
    const checks = Array.isArray(entry.checks) ? entry.checks : [];
    el.diagModalChecks.innerHTML = checks
      .map((c) => {
        const status = c && c.status === 'ok' ? 'ok' : c && c.status === 'warn' ? 'warn' : 'fail';
        const label = status === 'ok' ? '通过' : status === 'warn' ? '待确认' : '失败';
        const icon = status === 'ok' ? ICONS.success : status === 'warn' ? ICONS.warning : ICONS.close;
        return (
          '<li class="check-row check-' + status + '"><span class="check-icon" aria-hidden="true">' + icon + '</span>' +
          '<span class="check-text"><span class="check-name">' + escapeHtml(c && c.name) + '</span>' +
          '<span class="check-detail">' + escapeHtml(c && c.detail) + '</span></span>' +
          '<span class="check-status">' + label + '</span></li>'
        );
      })
      .join('');
    el.diagModalChecks.hidden = checks.length === 0;
  }

  function setDiagnostic(host, entry) {
    state.hostDiagnostics.set(host, entry);
    renderDiagnostics(host);
  }

  async function runCheck(session) {
    const host = session.hostNodeId;
    setDiagnostic(host, { result: '正在检查连接信息和远程服务...', checks: null, tone: 'pending' });
    showDiagnostics(session);
    try {
      await invoke('check_viewer_connection', { hostNodeId: host });
      setDiagnostic(host, { result: '检查通过：连接信息有效，远程服务可以正常响应。', checks: null, tone: 'ok' });
      showToast('检查通过：远程服务响应正常。', 'success');
    } catch (err) {
      setDiagnostic(host, { result: '检查失败：' + errorText(err), checks: null, tone: 'fail' });
      showToast('连接检查失败，请查看诊断弹窗。', 'warning');
    }
  }

  async function runDiagnostics(session) {
    const host = session.hostNodeId;
    setDiagnostic(host, { result: '正在检查本地代理、远程认证和传输路径...', checks: null, tone: 'pending' });
    showDiagnostics(session);
    try {
      const result = await invoke('run_viewer_diagnostics', { hostNodeId: host });
      const checks = Array.isArray(result) ? result : [];
      if (checks.every((c) => c && c.status === 'ok')) {
        setDiagnostic(host, { result: '诊断完成：当前连接链路正常。', checks, tone: 'ok' });
        showToast('一键诊断完成，连接链路正常。', 'success');
      } else {
        setDiagnostic(host, { result: '诊断完成：请根据失败或待确认项目处理连接问题。', checks, tone: 'warn' });
        showToast('一键诊断完成，请查看诊断弹窗。', 'warning');
      }
    } catch (err) {
      setDiagnostic(host, { result: '诊断失败：' + errorText(err), checks: null, tone: 'fail' });
      showToast('一键诊断失败，请查看诊断弹窗。', 'warning');
    }
  }

  // ---- Getting a code in -----------------------------------------------------------------------

  async function pasteFromClipboard() {
    let text;
    try {
      if (!navigator.clipboard || !navigator.clipboard.readText) throw new Error('clipboard unavailable');
      text = await navigator.clipboard.readText();
    } catch (err) {
      const message = errorText(err);
      applyStatus({ ...(state.lastStatus || {}), ...errorRecord(message) });
      return;
    }
    if (!text) return;
    el.codeInput.value = extractPairingCode(text);
    el.codeInput.focus();
    showToast('已从剪贴板读取连接码，可以开始连接。', 'info');
  }

  async function importFile(file) {
    if (!file) return;
    try {
      if (String(file.type || '').startsWith('image/')) {
        throw new Error('图片导入已取消，请改用连接文件或剪贴板粘贴');
      }
      const code = extractPairingCode(await file.text());
      if (!code.startsWith('OV1.')) throw new Error('文件中没有找到以 OV1. 开头的连接码');
      el.codeInput.value = code;
      showToast('连接码已导入，可以开始连接。', 'info');
      el.codeInput.focus();
    } catch (err) {
      showToast('导入失败：' + String(err), 'warning');
    } finally {
      el.importInput.value = '';
    }
  }

  function hasFiles(event) {
    const types = event.dataTransfer && event.dataTransfer.types;
    return !!types && [...types].includes('Files');
  }

  // ---- Binding ---------------------------------------------------------------------------------

  function bind() {
    el.codeInput.addEventListener('input', () => {
      const code = extractPairingCode(el.codeInput.value);
      if (code && code !== el.codeInput.value.trim()) el.codeInput.value = code;
    });
    el.codeInput.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        if (!el.connectBtn.disabled) connect();
      }
    });
    el.codeInput.addEventListener('dragover', (event) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      el.codeInput.classList.add('dragging');
    });
    el.codeInput.addEventListener('dragleave', () => el.codeInput.classList.remove('dragging'));
    el.codeInput.addEventListener('drop', (event) => {
      el.codeInput.classList.remove('dragging');
      const files = event.dataTransfer && event.dataTransfer.files;
      if (!files || files.length === 0) return;
      event.preventDefault();
      importFile(files[0]);
    });

    el.connectBtn.addEventListener('click', connect);
    el.pasteBtn.addEventListener('click', pasteFromClipboard);
    el.importBtn.addEventListener('click', () => el.importInput.click());
    el.importInput.addEventListener('change', () => importFile(el.importInput.files && el.importInput.files[0]));

    el.list.addEventListener('click', onListClick);
    el.list.addEventListener('keydown', onListKeydown);
    document.addEventListener('click', (event) => {
      if (!el.list.contains(event.target)) closeAllMenus();
    });

    el.clearRecentBtn.addEventListener('click', () =>
      openConfirm({
        title: '清空最近连接',
        message: '确定清空全部最近连接记录吗？',
        label: '清空',
        action: async () => {
          renderPreferences(await invoke('clear_recent_connections'));
          el.diagResult.textContent = '最近连接记录已清空。';
        },
      }),
    );

    el.portInput.addEventListener('change', async () => {
      if (await savePreferences({ defaultPort: readPort() })) {
        el.diagResult.textContent = '首选端口已保存，重新连接后生效（被占用时自动顺延）。';
      }
    });
    el.ipv4Toggle.addEventListener('click', async () => {
      const previous = state.ipv4Only;
      state.ipv4Only = !previous;
      renderToggle();
      if (await savePreferences({ ipv4Only: state.ipv4Only })) {
        el.diagResult.textContent = '网络模式已保存，重新连接后生效。';
      } else {
        // the stored mode did not change: show it again
        state.ipv4Only = previous;
        renderToggle();
      }
    });

    el.copyDiagBtn.addEventListener('click', async () => {
      try {
        const report = await invoke('get_viewer_diagnostics');
        await copyText(typeof report === 'string' ? report : JSON.stringify(report));
        el.diagResult.textContent = '诊断信息已复制，可直接发给技术支持。';
      } catch (err) {
        el.diagResult.textContent = '复制诊断信息失败：' + errorText(err);
      }
    });
    el.exportDiagBtn.addEventListener('click', async () => {
      try {
        const path = await invoke('export_viewer_diagnostics');
        el.diagResult.textContent = '诊断文件已导出。';
        el.diagPath.textContent = '保存位置：' + path;
      } catch (err) {
        el.diagResult.textContent = '导出诊断文件失败：' + errorText(err);
      }
    });

    // Dialogs: backdrop clicks and their buttons.
    $('error-modal-close').addEventListener('click', () => closeModal(el.errorModal));
    $('error-modal-retry').addEventListener('click', () => {
      closeModal(el.errorModal, false);
      focusCodeInput();
    });
    $('rename-modal-cancel').addEventListener('click', () => closeModal(el.renameModal));
    el.renameSave.addEventListener('click', saveRename);
    el.renameInput.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        if (!el.renameSave.disabled) saveRename();
      }
    });
    $('diagnostic-modal-close').addEventListener('click', () => closeModal(el.diagModal));
    el.confirmCancel.addEventListener('click', closeConfirm);
    el.confirmBtn.addEventListener('click', runConfirm);
    for (const modal of [el.errorModal, el.diagModal, el.confirmModal]) {
      modal.addEventListener('click', (event) => {
        if (event.target !== modal) return;
        if (modal === el.confirmModal) closeConfirm();
        else closeModal(modal);
      });
    }

    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      if (!el.confirmModal.hidden) closeConfirm();
      else if (!el.renameModal.hidden) closeModal(el.renameModal);
      else if (!el.diagModal.hidden) closeModal(el.diagModal);
      else if (!el.errorModal.hidden) closeModal(el.errorModal);
      else closeAllMenus();
    });
    // Keep Tab inside an open dialog.
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Tab') return;
      const modal = [el.confirmModal, el.renameModal, el.diagModal, el.errorModal].find((m) => !m.hidden);
      if (!modal) return;
      const items = [...modal.querySelectorAll('button:not([disabled]), input, textarea')].filter(
        (n) => n.offsetParent !== null,
      );
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      } else if (!modal.contains(document.activeElement)) {
        event.preventDefault();
        first.focus();
      }
    });

    const windowCommand = (command) =>
      invoke(command).catch((err) => showToast(errorText(err), 'warning'));
    $('btn-minimize').addEventListener('click', () => windowCommand('minimize_window'));
    $('btn-maximize').addEventListener('click', () => windowCommand('toggle_maximize_window'));
    $('btn-close').addEventListener('click', () => windowCommand('close_window'));
    document.querySelector('.titlebar').addEventListener('dblclick', (event) => {
      if (!event.target.closest('button')) windowCommand('toggle_maximize_window');
    });
  }

  function registerEvents() {
    if (!window.OrvikUI.hasListen()) return;
    listen('viewer-deep-link-start', () => {
      state.connectionError = null;
      state.connecting = true;
      applyStatus({ ...idleStatus(), phase: 'connecting', phaseLabel: '正在连接', message: '正在建立加密通道...' });
    }).catch(() => {});
    listen('viewer-deep-link-error', (payload) => {
      state.connecting = false;
      state.connectionError = errorRecord(errorText(payload));
      applyStatus(state.connectionError);
      openModal(el.errorModal);
    }).catch(() => {});
    listen('viewer-preferences-changed', () => loadPreferences()).catch(() => {});
  }

  async function start() {
    bind();
    registerEvents();
    if (!window.OrvikUI.hasInvoke()) {
      renderPreferences({ defaultPort: DEFAULT_PORT, ipv4Only: false, recentConnections: [] });
      applyStatus(idleStatus());
      return;
    }
    startPolling();
    invoke('get_viewer_app_info')
      .then((info) => {
        if (info && info.version) $('app-version').textContent = 'v' + info.version;
      })
      .catch(() => {});
    await loadPreferences();
    await refreshStatus();
  }

  start();
})();
