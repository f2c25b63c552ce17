// Remote window downloads panel and the page side of the download bridge: the application calls
// window.__orvikDownloads.add / update / updateByUrl / clear by evaluating script text in this page.
(function () {
  'use strict';

  const { invoke, errorText, html, setHtml, formatBytes, ICONS } = window.OrvikUI;

  function create({ showToast }) {
    const panel = document.getElementById('download-panel');
    const list = document.getElementById('download-list');
    const badge = document.getElementById('download-badge');
    const button = document.getElementById('btn-downloads');

    // Newest first; at most MAX_ITEMS, as the application keeps them.
    let downloads = [];
    const MAX_ITEMS = 200;
    const running = (d) => d.state === 'progressing' || d.state === 'cancelling';

    const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

    function statusText(item) {
      switch (item.state) {
        case 'progressing':
          return '下载中 ' + (isNumber(item.progress) ? item.progress : 0) + '%';
        case 'cancelling':
          return '正在取消';
        case 'cancelled':
          return '已取消';
        case 'completed':
          return '已完成';
        default:
          return '下载失败';
      }
    }

    function sizeText(item) {
      if (isNumber(item.totalBytes) && item.totalBytes > 0 && isNumber(item.downloadedBytes)) {
        return formatBytes(item.downloadedBytes) + ' / ' + formatBytes(item.totalBytes);
      }
      return item.size ? String(item.size) : '-';
    }

    function stateClass(state) {
      const known = ['progressing', 'cancelling', 'cancelled', 'completed'];
      return 'state-' + (known.includes(state) ? state : 'failed');
    }

    function itemHtml(item, index) {
      const name = item.filename ?? '';
      const progressing = item.state === 'progressing';
      const pct = Math.min(100, Math.max(0, isNumber(item.progress) ? item.progress : 0));
      const bar =
        progressing && isNumber(item.totalBytes) && item.totalBytes > 0
          ? html`<span class="download-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}"><span class="download-progress-bar" style="width:${pct}%"></span></span>`
          : '';
      const openFolder =
        item.state === 'completed' && item.savedPath
          ? html`<button type="button" class="download-open" data-action="open-folder" title="${item.savedPath}">${ICONS.folder}<span>打开文件所在目录</span></button>`
          : '';
      const error =
        item.state === 'failed' && item.error
          ? html`<span class="download-error" title="${item.error}">${item.error}</span>`
          : '';
      const action = progressing
        ? html`<button type="button" class="btn btn-secondary download-cancel" data-action="cancel" title="取消下载">取消</button>`
        : html`<button type="button" class="icon-btn download-remove" data-action="remove" title="移除记录" aria-label="移除记录">×</button>`;
      return html`<li class="download-item ${stateClass(item.state)}" data-index="${index}">
        <span class="download-icon" aria-hidden="true">${ICONS.file}</span>
        <span class="download-name" title="${name}">${name}</span>
        <span class="download-meta"><span class="download-status">${statusText(item)}</span><span class="download-size">${sizeText(item)}</span></span>
        ${bar}${openFolder}${error}
        <span class="download-actions">${action}</span>
      </li>`;
    }

    function render() {
      const running = downloads.filter((d) => d.state === 'progressing').length;
      badge.textContent = String(running);
      badge.hidden = running === 0;
      button.classList.toggle('active', running > 0);
      if (downloads.length === 0) {
        setHtml(list, html`<li class="download-empty"><span aria-hidden="true">${ICONS.inbox}</span><span>暂无下载记录</span></li>`);
        return;
      }
      setHtml(list, html`${downloads.map(itemHtml)}`);
    }

    function isOpen() {
      return !panel.hidden;
    }

    function open() {
      if (isOpen()) return;
      panel.hidden = false;
      button.setAttribute('aria-expanded', 'true');
      render();
    }

    function close() {
      if (!isOpen()) return;
      panel.hidden = true;
      button.setAttribute('aria-expanded', 'false');
    }

    function clear() {
      downloads = downloads.filter(running);
      render();
    }

    const plain = (v) => v !== null && typeof v === 'object';

    // The functions the application's scripts call; they never throw into the caller.
    const bridge = {
      add(item) {
        try {
          const incoming = plain(item) ? item : {};
          const hasId = incoming.id !== undefined && incoming.id !== null;
          const existing = downloads.find(
            (d) =>
              (hasId && d.id === incoming.id) ||
              (d.url && incoming.url && d.url === incoming.url && d.state === 'progressing'),
          );
          if (existing) {
            const id = existing.id;
            Object.assign(existing, incoming);
            existing.id = id;
          } else {
            // The oldest finished item makes room; while every item still runs, a new one is not kept.
            if (downloads.length >= MAX_ITEMS) {
              const oldest = downloads.findLastIndex((d) => !running(d));
              if (oldest < 0) return;
              downloads.splice(oldest, 1);
            }
            downloads.unshift({ ...incoming });
          }
          if (incoming.state === 'progressing') open();
          render();
        } catch (_) {
          // a malformed call changes nothing visible
        }
      },
      update(id, fields) {
        try {
          const item = downloads.find((d) => d.id === id);
          if (item && plain(fields)) Object.assign(item, fields);
          render();
        } catch (_) {
          // ignored
        }
      },
      updateByUrl(url, fields) {
        try {
          const item = downloads.find((d) => d.url === url && d.state === 'progressing');
          if (!item) return;
          if (plain(fields)) Object.assign(item, fields);
          render();
        } catch (_) {
          // ignored
        }
      },
      clear() {
        try {
          clear();
        } catch (_) {
          // ignored
        }
      },
    };

    async function cancel(item) {
      const sizeBefore = item.size;
      item.state = 'cancelling';
      item.size = '正在取消';
      render();
      try {
        await invoke('cancel_viewer_download', { id: item.id });
      } catch (err) {
        // the cancel did not happen: "正在取消" would be untrue next to the failure
        if (item.size === '正在取消') item.size = sizeBefore;
        item.state = 'failed';
        item.error = err === undefined || err === null || err === '' ? '取消失败' : errorText(err);
        render();
      }
    }

    async function openFolder(item) {
      try {
        await invoke('open_download_folder', { path: item.savedPath });
      } catch (err) {
        showToast('打开文件夹失败：' + errorText(err), 'warning');
      }
    }

    function bind() {
      button.addEventListener('click', () => (isOpen() ? close() : open()));
      document.getElementById('download-panel-close').addEventListener('click', () => {
        close();
        button.focus();
      });
      document.getElementById('download-clear').addEventListener('click', clear);
      list.addEventListener('click', (event) => {
        const target = event.target.closest('[data-action]');
        const row = event.target.closest('.download-item');
        if (!target || !row) return;
        const item = downloads[Number(row.dataset.index)];
        if (!item) return;
        switch (target.dataset.action) {
          case 'remove':
            downloads = downloads.filter((d) => d !== item);
            render();
            break;
          case 'cancel':
            if (item.state === 'progressing') cancel(item);
            break;
          case 'open-folder':
            openFolder(item);
            break;
          default:
            break;
        }
      });
      // The event path is fixed at dispatch, so a button replaced by a re-render still counts as inside.
      // While the panel is open this page covers the host's page, so a click on it lands here too.
      document.addEventListener('click', (event) => {
        if (!isOpen()) return;
        const path = event.composedPath();
        if (path.includes(panel) || path.includes(button)) return;
        close();
      });
    }

    // The application's list, newest first, for a page that starts while downloads run or are done.
    function restore(items) {
      if (!Array.isArray(items)) return;
      downloads = items.filter(plain).map((item) => ({ ...item }));
      render();
    }

    bind();
    render();
    window.__orvikDownloads = bridge;
    return { open, close, isOpen, render, restore, bridge };
  }

  window.OrvikDownloads = Object.freeze({ create });
})();
