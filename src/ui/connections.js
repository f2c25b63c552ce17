// Main window, connection list: a row per live session (details, menu, open, disconnect) above a row
// per recent connection without one (quick connect, rename, delete), the rename dialog, and the
// counters beside the list. Rows are rebuilt only when what they show changes.
(function () {
  'use strict';

  const { invoke, errorText, html, setHtml, formatDateTime, isBlank, copyText, ICONS } = window.OrvikUI;
  const { DEFAULT_NAME, phaseLabel } = window.OrvikWording;

  const shown = (value) => (isBlank(value) ? '-' : String(value));
  const recordName = (record) => (record && !isBlank(record.displayName) ? record.displayName : DEFAULT_NAME);

  function stateLabel(session) {
    return isBlank(session.phaseLabel) ? phaseLabel(session.phase) : session.phaseLabel;
  }

  function detailRows(session) {
    const url = shown(session.proxyUrl);
    const address =
      url === '-'
        ? html`<span class="detail-value">-</span>`
        : html`<button type="button" class="detail-value detail-copy" data-action="copy-url" title="点击复制">${url}</button>`;
    const item = (label, value, { wide = false, mono = false, error = false } = {}) =>
      html`<div class="detail-item${wide ? ' detail-wide' : ''}"><dt>${label}</dt><dd class="detail-value${mono ? ' mono' : ''}${error ? ' detail-error' : ''}">${value}</dd></div>`;
    const error = shown(session.error);
    return [
      item('状态', stateLabel(session)),
      item('连接方式', shown(session.transportKind)),
      item('本地端口', shown(session.port)),
      html`<div class="detail-item"><dt>本地地址</dt><dd>${address}</dd></div>`,
      item('远程主机', shown(session.hostNodeId), { wide: true, mono: true }),
      item('连接详情', shown(session.transportDetail), { mono: true }),
      item('自动恢复', (Number(session.reconnectCount) || 0) + ' 次'),
      item('最近检查', formatDateTime(session.lastHealthCheck)),
      item('错误信息', error, { wide: true, error: error !== '-' }),
    ];
  }

  function menuHtml(items) {
    return html`<div class="menu-wrap">
      <button type="button" class="icon-btn menu-btn" data-action="menu" title="更多操作" aria-label="更多操作" aria-haspopup="menu" aria-expanded="false">${ICONS.more}</button>
      <div class="row-menu" role="menu" hidden>${items.map(
        ([action, label, icon, danger]) =>
          html`<button type="button" role="menuitem" class="menu-item${danger ? ' danger' : ''}" data-action="${action}">${ICONS[icon]}<span>${label}</span></button>`,
      )}</div></div>`;
  }

  // records(): the stored recent connections; connect: the connect form (quick connects);
  // checks: the per-host checks; settings: its note line; onPreferences: stored preferences came back;
  // refresh(): reload sessions and status after a disconnect.
  function create({ showToast, dialogs, records, connect, checks, settings, onPreferences, refresh }) {
    const $ = (id) => document.getElementById(id);
    const list = $('connection-list');
    const onlineBadge = $('online-badge');
    const clearBtn = $('clear-recent-btn');
    const renameModal = $('rename-modal');
    const renameMessage = $('rename-modal-message');
    const renameInput = $('rename-input');
    const renameSave = $('rename-modal-save');

    let sessions = [];
    const expanded = new Set();
    let listKey = null;
    let renameTarget = null;

    const recentFor = (host) => records().find((r) => r.hostNodeId === host) || null;
    const sessionFor = (host) => sessions.find((s) => s.hostNodeId === host) || null;
    const rowFor = (host) => [...list.querySelectorAll('.conn-row')].find((r) => r.dataset.host === host) || null;

    function nameOf(session) {
      if (!isBlank(session.displayName)) return session.displayName;
      return recordName(recentFor(session.hostNodeId));
    }

    function sessionRowHtml(session) {
      const host = session.hostNodeId || '';
      const open = expanded.has(host);
      const good = session.phase === 'connected';
      const sub = (session.phaseLabel || session.phase || '连接中') + ' · ' + (session.transportKind || '连接已建立');
      return html`<li class="conn-row session-row highlighted${open ? ' expanded' : ''}" data-host="${host}" data-kind="session">
        <div class="row-main" tabindex="0" role="button" aria-expanded="${open}" data-action="toggle">
          <span class="row-icon">${ICONS.device}<span class="status-dot ${good ? 'good' : 'warn'}" aria-hidden="true"></span></span>
          <span class="row-text"><span class="row-name">${nameOf(session)}</span><span class="row-sub">${sub}</span></span>
          <span class="row-chevron" aria-hidden="true">${ICONS.chevron}</span>
        </div>
        <div class="row-tools">${menuHtml([
          ['check', '检查连接', 'check'],
          ['diagnose', '一键诊断', 'pulse'],
          ['rename', '重命名', 'edit'],
        ])}</div>
        <div class="row-actions session-actions">
          <button type="button" class="btn btn-primary btn-sm" data-action="open"${good ? '' : html` disabled`}>${ICONS.external}<span>打开远程页</span></button>
          <button type="button" class="btn btn-secondary btn-sm" data-action="disconnect" title="断开该主机的连接">${ICONS.unplug}<span>断开</span></button>
        </div>
        ${open ? html`<dl class="row-detail">${detailRows(session)}</dl>` : ''}
      </li>`;
    }

    function recentRowHtml(record) {
      const host = record.hostNodeId || '';
      const busy = connect.quickHost() === host;
      const sub =
        formatDateTime(record.lastConnectedAt) + ' · 端口 ' + (isBlank(record.lastPort) ? '-' : record.lastPort) + ' · ' +
        (record.lastTransportKind || '已记录');
      const [kind, title, label] = record.quickConnectAvailable
        ? ['btn-primary', '使用受系统保护的连接码快速连接', '连接']
        : ['btn-outline-warn', '此记录创建于快速连接功能启用前，请重新粘贴连接码连接一次', '重新粘贴'];
      return html`<li class="conn-row recent-row" data-host="${host}" data-kind="recent">
        <div class="row-main">
          <span class="row-icon">${ICONS.device}</span>
          <span class="row-text"><span class="row-name">${recordName(record)}</span><span class="row-sub" title="${sub}">${sub}</span></span>
        </div>
        <div class="row-actions">
          <button type="button" class="btn ${kind} btn-sm${busy ? ' loading' : ''}" data-action="quick" title="${title}"${busy ? html` disabled aria-busy="true"` : ''}><span class="spinner" aria-hidden="true"></span><span class="btn-label">${busy ? '正在连接' : label}</span></button>
          ${menuHtml([
            ['rename', '重命名', 'edit'],
            ['delete', '删除', 'trash', true],
          ])}
        </div>
      </li>`;
    }

    function render(nextSessions) {
      sessions = Array.isArray(nextSessions) ? nextSessions : [];
      const saved = records();
      const openHost = openMenuHost();
      const live = new Set(sessions.map((s) => s.hostNodeId));
      for (const host of [...expanded]) if (!live.has(host)) expanded.delete(host);
      checks.keepOnly(live);

      const count = sessions.length;
      onlineBadge.textContent = count + ' 个在线';
      onlineBadge.classList.toggle('highlighted', count > 0);
      $('overview-online').textContent = String(count);
      $('overview-saved').textContent = String(saved.length);

      const recentRows = saved.filter((r) => !live.has(r.hostNodeId));
      const empty = count === 0 && recentRows.length === 0;
      clearBtn.disabled = empty || saved.length === 0;

      // Rebuilding unchanged rows on every poll would eat clicks that straddle a rebuild and drop focus.
      const key = JSON.stringify([sessions.map((s) => [s, nameOf(s)]), recentRows, [...expanded], connect.quickHost()]);
      if (key === listKey) return;
      listKey = key;

      const focused = document.activeElement;
      let focusKey = null;
      if (focused && list.contains(focused)) {
        const row = focused.closest('.conn-row');
        if (row) focusKey = [row.dataset.host, focused.dataset.action];
      }

      setHtml(
        list,
        empty
          ? html`<li class="empty-state"><span class="empty-icon" aria-hidden="true">${ICONS.link}</span><span>粘贴连接码开始连接设备</span></li>`
          : html`${sessions.map(sessionRowHtml)}${recentRows.map(recentRowHtml)}`,
      );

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

    const rerender = () => render(sessions);

    // ---- Menus ---------------------------------------------------------------------------------

    function openMenuHost() {
      const open = list.querySelector('.conn-row.menu-open');
      return open ? open.dataset.host : null;
    }

    function setMenuOpen(row, open) {
      const menu = row.querySelector('.row-menu');
      const button = row.querySelector('[data-action="menu"]');
      if (!menu) return;
      menu.hidden = !open;
      row.classList.toggle('menu-open', open);
      if (button) button.setAttribute('aria-expanded', open ? 'true' : 'false');
    }

    function closeMenus() {
      for (const row of list.querySelectorAll('.conn-row.menu-open')) setMenuOpen(row, false);
    }

    function toggleExpanded(host) {
      if (expanded.has(host)) expanded.delete(host);
      else expanded.add(host);
      rerender();
    }

    // ---- Actions -------------------------------------------------------------------------------

    async function onSessionAction(event, action, host) {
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
          await refresh();
          return;
        case 'check':
          checks.check(session);
          return;
        case 'diagnose':
          checks.diagnose(session);
          return;
        case 'rename':
          openRename(host, nameOf(session));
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
    }

    function onRecentAction(action, host) {
      const record = recentFor(host);
      if (!record) return;
      switch (action) {
        case 'quick':
          connect.quickConnect(record);
          return;
        case 'rename':
          openRename(host, recordName(record));
          return;
        case 'delete':
          dialogs.confirm({
            title: '删除连接记录',
            message: '确定删除“' + recordName(record) + '”的连接记录吗？',
            confirmLabel: '删除',
            onConfirm: async () => {
              onPreferences(await invoke('remove_recent_connection', { hostNodeId: host }));
              settings.note('设备记录已删除。');
            },
          });
          return;
        default:
          break;
      }
    }

    function onClick(event) {
      const target = event.target.closest('[data-action]');
      const row = event.target.closest('.conn-row');
      if (!row) return;
      const action = target ? target.dataset.action : null;
      if (action === 'menu') {
        const wasOpen = row.classList.contains('menu-open');
        closeMenus();
        if (!wasOpen) {
          setMenuOpen(row, true);
          if (event.detail === 0) row.querySelector('.menu-item')?.focus();
        }
        return;
      }
      closeMenus();
      if (row.dataset.kind === 'session') onSessionAction(event, action, row.dataset.host);
      else onRecentAction(action, row.dataset.host);
    }

    function onKeydown(event) {
      if (event.key === 'Escape' && list.querySelector('.conn-row.menu-open')) {
        const row = list.querySelector('.conn-row.menu-open');
        closeMenus();
        row.querySelector('[data-action="menu"]')?.focus();
        event.stopPropagation();
        return;
      }
      const main = event.target.closest('.row-main[data-action="toggle"]');
      if (main && event.target === main && (event.key === 'Enter' || event.key === ' ')) {
        event.preventDefault();
        toggleExpanded(main.closest('.conn-row').dataset.host);
      }
    }

    // ---- Rename --------------------------------------------------------------------------------

    function renameNote(text, error) {
      renameMessage.textContent = text;
      renameMessage.classList.toggle('error', error);
    }

    function openRename(host, name) {
      renameTarget = host;
      renameNote('为此连接设置一个便于识别的名称。', false);
      renameInput.value = name || DEFAULT_NAME;
      renameSave.disabled = false;
      dialogs.open(renameModal);
      renameInput.focus();
      renameInput.select();
    }

    async function saveRename() {
      const name = renameInput.value.trim();
      if (!name) {
        renameNote('连接名称不能为空。', true);
        renameInput.focus();
        return;
      }
      renameSave.disabled = true;
      try {
        onPreferences(await invoke('rename_recent_connection', { hostNodeId: renameTarget, displayName: name }));
        dialogs.close(renameModal);
        renameTarget = null;
        showToast('设备名称已更新。', 'success');
      } catch (err) {
        renameNote('重命名失败：' + errorText(err), true);
      } finally {
        renameSave.disabled = false;
      }
    }

    function bind() {
      list.addEventListener('click', onClick);
      list.addEventListener('keydown', onKeydown);
      document.addEventListener('click', (event) => {
        if (!list.contains(event.target)) closeMenus();
      });
      document.addEventListener('keydown', (event) => {
        if (event.key === 'Escape' && !event.defaultPrevented) closeMenus();
      });
      clearBtn.addEventListener('click', () =>
        dialogs.confirm({
          title: '清空最近连接',
          message: '确定清空全部最近连接记录吗？',
          confirmLabel: '清空',
          onConfirm: async () => {
            onPreferences(await invoke('clear_recent_connections'));
            settings.note('最近连接记录已清空。');
          },
        }),
      );

      dialogs.register(renameModal);
      $('rename-modal-cancel').addEventListener('click', () => dialogs.close(renameModal));
      renameSave.addEventListener('click', saveRename);
      renameInput.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && !event.isComposing) {
          event.preventDefault();
          if (!renameSave.disabled) saveRename();
        }
      });
    }

    bind();
    return { render, rerender, sessions: () => sessions, nameOf };
  }

  window.OrvikConnections = Object.freeze({ create });
})();
