// Main window, connect form: the pairing code (typed, pasted, imported or dropped), the connect button,
// quick connects from the list and the connection-failed dialog. Keeps the last status's phase for the
// button and the toasts, and a failed attempt's record over the idle polls that follow it.
(function () {
  'use strict';

  const { invoke, errorText } = window.OrvikUI;
  const { normalizePhase, isBusy, errorRecord, connectingStatus } = window.OrvikWording;

  const CODE_PATTERN = /OV1\.[A-Za-z0-9_-]+/;

  function extractPairingCode(text) {
    const source = String(text ?? '');
    const match = source.match(CODE_PATTERN);
    return match ? match[0] : source.trim();
  }

  function hasFiles(event) {
    const types = event.dataTransfer && event.dataTransfer.types;
    return !!types && [...types].includes('Files');
  }

  // port(): the preferred port; reloadPreferences, refreshSessions: the page's reloads after an
  // attempt; onQuickChange: a quick connect started or ended (the list shows it on its row).
  function create({ showToast, dialogs, port, reloadPreferences, refreshSessions, onQuickChange }) {
    const $ = (id) => document.getElementById(id);
    const card = $('connect-card');
    const codeInput = $('pairing-code');
    const button = $('connect-btn');
    const importInput = $('import-input');
    const errorModal = $('error-modal');

    let connecting = false;
    let lastStatus = null;
    let lastPhase = null;
    let connectionError = null;
    let quickHost = null;

    function applyStatus(status) {
      const first = lastStatus === null;
      const previous = lastPhase;
      const phase = normalizePhase(status && status.phase);
      lastStatus = status;
      lastPhase = phase;
      // The layout has no status display; the phase is kept on the card for styling and tests.
      card.dataset.phase = phase;
      if (!isBusy(phase)) connecting = false;
      if (!first) {
        if (phase === 'connected' && previous && previous !== 'connected') {
          showToast('远程访问已就绪，可以开始使用显微镜。', 'success');
        } else if (previous === 'connected' && phase === 'reconnecting') {
          showToast('远程连接已中断，正在自动恢复。', 'warning');
        }
      }
      updateButton();
    }

    // A polled status; an idle one does not wipe out the record of a failed attempt.
    function polled(status) {
      if (connectionError && normalizePhase(status && status.phase) === 'idle') applyStatus(connectionError);
      else applyStatus(status);
    }

    function pollFailed(err) {
      applyStatus(errorRecord(errorText(err), port()));
    }

    function setLoading(loading) {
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

    function updateButton() {
      const quick = !!quickHost;
      const loading = !quick && (connecting || isBusy(lastPhase));
      setLoading(loading);
      button.disabled = loading || quick;
    }

    function fail(message, failedPort) {
      connecting = false;
      connectionError = errorRecord(message, failedPort ?? port());
      applyStatus(connectionError);
      dialogs.open(errorModal);
      $('error-modal-retry').focus();
    }

    async function connect() {
      const code = extractPairingCode(codeInput.value.trim());
      codeInput.value = code;
      connectionError = null;
      if (!code) {
        connectionError = errorRecord('请复制显微镜端生成的完整连接码，然后粘贴到输入框中。', port());
        applyStatus(connectionError);
        showToast('请复制显微镜端生成的完整连接码，然后粘贴到输入框中。', 'warning');
        codeInput.focus();
        return;
      }
      setLoading(true);
      button.disabled = true;
      connecting = true;
      try {
        const status = await invoke('connect_viewer', { pairingCode: code, preferredPort: port(), autoOpenRemote: true });
        connecting = false;
        applyStatus(status);
        reloadPreferences();
      } catch (err) {
        fail(errorText(err));
      }
      await refreshSessions();
    }

    function focusCode() {
      codeInput.focus();
      const reduce = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
      codeInput.scrollIntoView({ block: 'center', behavior: reduce ? 'auto' : 'smooth' });
    }

    async function quickConnect(record) {
      if (!record.quickConnectAvailable) {
        showToast('此历史记录需要重新粘贴连接码连接一次，之后即可使用快速连接。', 'warning');
        focusCode();
        return;
      }
      quickHost = record.hostNodeId;
      connectionError = null;
      updateButton();
      onQuickChange();
      try {
        applyStatus(await invoke('connect_recent_viewer', { hostNodeId: record.hostNodeId }));
        reloadPreferences();
      } catch (err) {
        connectionError = errorRecord(errorText(err), record.lastPort || port());
        applyStatus(connectionError);
        dialogs.open(errorModal);
        $('error-modal-retry').focus();
      } finally {
        quickHost = null;
        updateButton();
        onQuickChange();
        await refreshSessions();
        await reloadPreferences();
      }
    }

    // ---- Getting a code in ---------------------------------------------------------------------

    async function pasteFromClipboard() {
      let text;
      try {
        if (!navigator.clipboard || !navigator.clipboard.readText) throw new Error('clipboard unavailable');
        text = await navigator.clipboard.readText();
      } catch (err) {
        applyStatus({ ...(lastStatus || {}), ...errorRecord(errorText(err), port()) });
        return;
      }
      if (!text) return;
      codeInput.value = extractPairingCode(text);
      codeInput.focus();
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
        codeInput.value = code;
        showToast('连接码已导入，可以开始连接。', 'info');
        codeInput.focus();
      } catch (err) {
        showToast('导入失败：' + String(err), 'warning');
      } finally {
        importInput.value = '';
      }
    }

    // ---- Links opened from outside -------------------------------------------------------------

    function deepLinkStarted() {
      connectionError = null;
      connecting = true;
      applyStatus(connectingStatus());
    }

    function deepLinkFailed(payload) {
      fail(errorText(payload));
    }

    function bind() {
      codeInput.addEventListener('input', () => {
        const code = extractPairingCode(codeInput.value);
        if (code && code !== codeInput.value.trim()) codeInput.value = code;
      });
      codeInput.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          if (!button.disabled) connect();
        }
      });
      codeInput.addEventListener('dragover', (event) => {
        if (!hasFiles(event)) return;
        event.preventDefault();
        codeInput.classList.add('dragging');
      });
      codeInput.addEventListener('dragleave', () => codeInput.classList.remove('dragging'));
      codeInput.addEventListener('drop', (event) => {
        codeInput.classList.remove('dragging');
        const files = event.dataTransfer && event.dataTransfer.files;
        if (!files || files.length === 0) return;
        event.preventDefault();
        importFile(files[0]);
      });

      button.addEventListener('click', connect);
      $('paste-btn').addEventListener('click', pasteFromClipboard);
      $('import-btn').addEventListener('click', () => importInput.click());
      importInput.addEventListener('change', () => importFile(importInput.files && importInput.files[0]));

      dialogs.register(errorModal, { backdrop: true });
      $('error-modal-close').addEventListener('click', () => dialogs.close(errorModal));
      $('error-modal-retry').addEventListener('click', () => {
        dialogs.close(errorModal, false);
        focusCode();
      });
    }

    bind();
    return {
      applyStatus,
      polled,
      pollFailed,
      quickConnect,
      quickHost: () => quickHost,
      focusCode,
      deepLinkStarted,
      deepLinkFailed,
    };
  }

  window.OrvikConnect = Object.freeze({ create });
})();
