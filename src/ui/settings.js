// Main window, connection settings: the preferred port, the network mode and the diagnostics report
// (copy, export). Its note line also reports what the list did to the stored records.
(function () {
  'use strict';

  const { invoke, errorText, copyText } = window.OrvikUI;
  const { DEFAULT_PORT } = window.OrvikWording;

  // onPreferences: the application answered a save with the stored preferences.
  function create({ onPreferences }) {
    const $ = (id) => document.getElementById(id);
    const portInput = $('port-input');
    const toggle = $('toggle-ipv4');
    const result = $('diagnostic-result');
    const pathLine = $('diagnostic-path');

    let ipv4Only = false;

    function port() {
      const n = parseInt(portInput.value, 10);
      return Number.isNaN(n) ? DEFAULT_PORT : n;
    }

    function note(text) {
      result.textContent = text;
    }

    function renderToggle() {
      toggle.querySelector('.toggle-label').textContent = ipv4Only ? '优先 IPv4' : '自动网络';
      toggle.classList.toggle('active', ipv4Only);
      toggle.setAttribute('aria-pressed', ipv4Only ? 'true' : 'false');
    }

    function show(prefs) {
      if (prefs.defaultPort) portInput.value = String(prefs.defaultPort);
      ipv4Only = prefs.ipv4Only === true;
      renderToggle();
    }

    async function save(options) {
      const args = {
        defaultPort: options.defaultPort ?? port(),
        autoOpenRemote: true,
        ipv4Only: options.ipv4Only ?? ipv4Only,
      };
      try {
        onPreferences(await invoke('save_viewer_preferences', args));
        return true;
      } catch (err) {
        note('保存设置失败：' + errorText(err));
        return false;
      }
    }

    function bind() {
      portInput.addEventListener('change', async () => {
        if (await save({ defaultPort: port() })) note('首选端口已保存，重新连接后生效（被占用时自动顺延）。');
      });
      toggle.addEventListener('click', async () => {
        const previous = ipv4Only;
        ipv4Only = !previous;
        renderToggle();
        if (await save({ ipv4Only })) {
          note('网络模式已保存，重新连接后生效。');
        } else {
          // the stored mode did not change: show it again
          ipv4Only = previous;
          renderToggle();
        }
      });
      $('copy-diagnostics-btn').addEventListener('click', async () => {
        try {
          const report = await invoke('get_viewer_diagnostics');
          await copyText(typeof report === 'string' ? report : JSON.stringify(report));
          note('诊断信息已复制，可直接发给技术支持。');
        } catch (err) {
          note('复制诊断信息失败：' + errorText(err));
        }
      });
      $('export-diagnostics-btn').addEventListener('click', async () => {
        try {
          const path = await invoke('export_viewer_diagnostics');
          note('诊断文件已导出。');
          pathLine.textContent = '保存位置：' + path;
        } catch (err) {
          note('导出诊断文件失败：' + errorText(err));
        }
      });
    }

    bind();
    return { show, port, note };
  }

  window.OrvikSettings = Object.freeze({ create });
})();
