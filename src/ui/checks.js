// Main window, per-host checks: "检查连接" and "一键诊断" on a live host, and the dialog that shows the
// latest result of each host while it stays connected.
(function () {
  'use strict';

  const { invoke, errorText, html, setHtml, ICONS } = window.OrvikUI;

  const STATUS = {
    ok: { label: '通过', icon: ICONS.success },
    warn: { label: '待确认', icon: ICONS.warning },
    fail: { label: '失败', icon: ICONS.close },
  };

  // nameOf(session): the name the list shows for it.
  function create({ showToast, dialogs, nameOf }) {
    const $ = (id) => document.getElementById(id);
    const modal = $('diagnostic-modal');
    const title = $('diagnostic-modal-title');
    const message = $('diagnostic-modal-message');
    const result = $('diagnostic-modal-result');
    const list = $('diagnostic-modal-checks');

    // host -> { result, checks, tone }
    const results = new Map();
    let shownHost = null;

    function render(host) {
      if (shownHost !== host) return;
      const entry = results.get(host) || { result: '', checks: null, tone: '' };
      result.textContent = entry.result;
      result.className = 'diag-modal-result' + (entry.tone ? ' ' + entry.tone : '');
      const checks = Array.isArray(entry.checks) ? entry.checks : [];
      setHtml(
        list,
        html`${checks.map((c) => {
          const status = c && (c.status === 'ok' || c.status === 'warn') ? c.status : 'fail';
          return html`<li class="check-row check-${status}"><span class="check-icon" aria-hidden="true">${STATUS[status].icon}</span><span class="check-text"><span class="check-name">${c && c.name}</span><span class="check-detail">${c && c.detail}</span></span><span class="check-status">${STATUS[status].label}</span></li>`;
        })}`,
      );
      list.hidden = checks.length === 0;
    }

    function show(session) {
      const host = session.hostNodeId;
      shownHost = host;
      title.textContent = nameOf(session) + ' · 连接诊断';
      message.textContent = '远程主机：' + host;
      render(host);
      dialogs.open(modal);
      $('diagnostic-modal-close').focus();
    }

    function set(host, entry) {
      results.set(host, entry);
      render(host);
    }

    async function check(session) {
      const host = session.hostNodeId;
      set(host, { result: '正在检查连接信息和远程服务...', checks: null, tone: 'pending' });
      show(session);
      try {
        await invoke('check_viewer_connection', { hostNodeId: host });
        set(host, { result: '检查通过：连接信息有效，远程服务可以正常响应。', checks: null, tone: 'ok' });
        showToast('检查通过：远程服务响应正常。', 'success');
      } catch (err) {
        set(host, { result: '检查失败：' + errorText(err), checks: null, tone: 'fail' });
        showToast('连接检查失败，请查看诊断弹窗。', 'warning');
      }
    }

    async function diagnose(session) {
      const host = session.hostNodeId;
      set(host, { result: '正在检查本地代理、远程认证和传输路径...', checks: null, tone: 'pending' });
      show(session);
      try {
        const answer = await invoke('run_viewer_diagnostics', { hostNodeId: host });
        const checks = Array.isArray(answer) ? answer : [];
        if (checks.every((c) => c && c.status === 'ok')) {
          set(host, { result: '诊断完成：当前连接链路正常。', checks, tone: 'ok' });
          showToast('一键诊断完成，连接链路正常。', 'success');
        } else {
          set(host, { result: '诊断完成：请根据失败或待确认项目处理连接问题。', checks, tone: 'warn' });
          showToast('一键诊断完成，请查看诊断弹窗。', 'warning');
        }
      } catch (err) {
        set(host, { result: '诊断失败：' + errorText(err), checks: null, tone: 'fail' });
        showToast('一键诊断失败，请查看诊断弹窗。', 'warning');
      }
    }

    // Results of hosts no longer connected are dropped.
    function keepOnly(liveHosts) {
      for (const host of [...results.keys()]) if (!liveHosts.has(host)) results.delete(host);
    }

    dialogs.register(modal, { backdrop: true });
    $('diagnostic-modal-close').addEventListener('click', () => dialogs.close(modal));
    return { check, diagnose, keepOnly };
  }

  window.OrvikChecks = Object.freeze({ create });
})();
