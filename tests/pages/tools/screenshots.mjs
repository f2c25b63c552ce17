// Renders the pages at the real window sizes into docs/pages/ (run: npm run screenshots).
// Options: --out DIR writes elsewhere, --scheme dark renders with the system's dark colour scheme,
// a bare argument renders only the shots whose names start with it.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, openPage, MAIN_MIN, REMOTE_MIN } from '../lib/harness.mjs';
import { HOST_A, HOST_B, session, recent, prefs, mainAnswers, remoteAnswers } from '../lib/data.mjs';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i < 0 ? null : args.splice(i, 2)[1];
};
const OUT = path.resolve(option('--out') || path.join(path.dirname(fileURLToPath(import.meta.url)), '../../../docs/pages'));
const scheme = option('--scheme');
const only = args[0];

const named = [recent(HOST_A, { displayName: '细胞实验室 · 倒置显微镜' }), recent(HOST_B, { displayName: '病理科显微镜 2 号', lastTransportKind: '中继', lastConnectedAt: 1765700000 })];

const shots = {
  async 'main-empty'(env) {
    const p = await openPage(env, 'index.html', { answers: mainAnswers() });
    return p;
  },
  async 'main-empty@2x'(env) {
    return openPage(env, 'index.html', { answers: mainAnswers(), scale: 2 });
  },
  async 'main-connected'(env, port) {
    const p = await openPage(env, 'index.html', {
      answers: mainAnswers({
        get_viewer_status: { value: session(HOST_A, 'connected', { port: 8088 }) },
        get_viewer_sessions: { value: [session(HOST_A, 'connected', { port: 8088, reconnectCount: 1 })] },
        get_viewer_preferences: { value: prefs(named) },
      }),
    });
    await p.tick(1200);
    await p.page.click('.session-row .row-name');
    await p.page.click('.session-row [data-action="menu"]');
    return p;
  },
  async 'main-minimum-size'(env) {
    const p = await openPage(env, 'index.html', {
      viewport: MAIN_MIN,
      answers: mainAnswers({
        get_viewer_status: { value: session(HOST_A, 'connected') },
        get_viewer_sessions: { value: [session(HOST_A, 'connected')] },
        get_viewer_preferences: { value: prefs(named) },
      }),
    });
    await p.tick(1200);
    return p;
  },
  async 'main-settings'(env) {
    const p = await openPage(env, 'index.html', {
      answers: mainAnswers({ get_viewer_preferences: { value: prefs(named) } }),
    });
    await p.page.click('#settings-panel summary');
    await p.page.click('#toggle-ipv4');
    return p;
  },
  async 'main-confirm-dialog'(env) {
    const p = await openPage(env, 'index.html', {
      answers: mainAnswers({ get_viewer_preferences: { value: prefs(named) } }),
    });
    await p.page.click('#clear-recent-btn');
    return p;
  },
  async 'main-error-dialog'(env) {
    const p = await openPage(env, 'index.html', {
      answers: mainAnswers({ connect_viewer: { error: '连接显微镜主机失败: 连接超时（40 秒）' } }),
    });
    await p.page.fill('#pairing-code', 'OV1.abcdef');
    await p.page.click('#connect-btn');
    await p.tick(400);
    return p;
  },
  async 'main-diagnostics-dialog'(env) {
    const p = await openPage(env, 'index.html', {
      answers: mainAnswers({
        get_viewer_sessions: { value: [session(HOST_A, 'connected', { transportKind: null, transportDetail: null })] },
        get_viewer_preferences: { value: prefs(named) },
        run_viewer_diagnostics: {
          value: [
            { name: 'Viewer 会话', status: 'ok', detail: '已建立远程会话' },
            { name: '本地代理', status: 'ok', detail: 'http://127.0.0.1:8088' },
            { name: '远程主机', status: 'ok', detail: '主机标识 a3f1c29e...d5e6f7' },
            { name: '传输路径', status: 'warn', detail: '等待 P2P 或中继路径建立' },
            { name: '远程网关', status: 'ok', detail: '访问凭据有效，远程显微镜响应正常' },
          ],
        },
      }),
    });
    await p.tick(1200);
    await p.page.click('.session-row [data-action="menu"]');
    await p.page.click('.session-row [data-action="diagnose"]');
    await p.tick(400);
    return p;
  },
  async 'remote-two-tabs'(env, origin) {
    return openPage(env, 'remote.html', {
      query: 'hostNodeId=' + HOST_A + '&promptRecent=0',
      answers: remoteAnswers({
        get_viewer_sessions: {
          value: [
            session(HOST_A, 'connected', { proxyUrl: origin + '/host/a/' }),
            session(HOST_B, 'reconnecting', { proxyUrl: origin + '/host/b/' }),
          ],
        },
        get_viewer_preferences: { value: prefs(named) },
      }),
    });
  },
  async 'remote-minimum-size'(env, origin) {
    const p = await openPage(env, 'remote.html', {
      viewport: REMOTE_MIN,
      query: 'hostNodeId=' + HOST_A + '&promptRecent=0',
      answers: remoteAnswers({
        get_viewer_sessions: {
          value: [
            session(HOST_A, 'connected', { proxyUrl: origin + '/host/a/' }),
            session(HOST_B, 'reconnecting', { proxyUrl: origin + '/host/b/' }),
          ],
        },
        get_viewer_preferences: { value: prefs(named) },
      }),
    });
    return p;
  },
  async 'remote-close-question'(env, origin) {
    const p = await shots['remote-two-tabs'](env, origin);
    await p.emit('viewer-remote-close-requested', null);
    await p.tick(300);
    return p;
  },
  async 'remote-recent-question'(env, origin) {
    return openPage(env, 'remote.html', {
      query: 'hostNodeId=' + HOST_A + '&promptRecent=1',
      answers: remoteAnswers({
        get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: origin + '/host/a/' })] },
        get_viewer_preferences: { value: prefs([recent(HOST_A)]) },
      }),
    });
  },
  async 'remote-downloads-waiting'(env, origin) {
    const p = await shots['remote-downloads'](env, origin);
    await p.page.evaluate(() => {
      const d = window.__orvikDownloads;
      d.add({ id: 'viewer_dl_1_4', filename: 'z-stack-05.tif', url: 'http://127.0.0.1/d', state: 'progressing', progress: 0, downloadedBytes: 0, totalBytes: 0, size: '-' });
      d.update('viewer_dl_1_4', { size: '排队等待中' });
      d.add({ id: 'viewer_dl_1_5', filename: 'lan-export.bin', url: 'http://192.168.1.20/e', state: 'progressing', progress: 0, downloadedBytes: 0, totalBytes: 0, size: '-' });
      d.update('viewer_dl_1_5', { state: 'failed', error: '此下载地址不属于已连接主机，已拒绝' });
    });
    await p.tick(300);
    return p;
  },
  async 'remote-downloads'(env, origin) {
    const p = await shots['remote-two-tabs'](env, origin);
    await p.page.evaluate(() => {
      const d = window.__orvikDownloads;
      d.add({ id: 'viewer_dl_1_1', filename: 'sample-scan-0042.tif', url: 'http://127.0.0.1/a', state: 'progressing', progress: 0, downloadedBytes: 0, totalBytes: 0, size: '-' });
      d.update('viewer_dl_1_1', { state: 'cancelled', size: '已取消' });
      d.add({ id: 'viewer_dl_1_2', filename: '实验记录-2026-12-15.pdf', url: 'http://127.0.0.1/b', state: 'progressing', progress: 0, downloadedBytes: 0, totalBytes: 0, size: '-' });
      d.update('viewer_dl_1_2', { state: 'completed', progress: 100, downloadedBytes: 2411724, totalBytes: 2411724, filename: '实验记录-2026-12-15.pdf', size: '2.30 MB', savedPath: '/home/user/Downloads/实验记录-2026-12-15.pdf' });
      d.add({ id: 'viewer_dl_1_3', filename: 'timelapse-z-stack.zip', url: 'http://127.0.0.1/c', state: 'progressing', progress: 0, downloadedBytes: 0, totalBytes: 0, size: '-' });
      d.update('viewer_dl_1_3', { downloadedBytes: 98566144, totalBytes: 157286400, progress: 62, size: '94.00 MB / 150.00 MB' });
    });
    await p.tick(300);
    return p;
  },
};

const env = await launch();
try {
  for (const [name, make] of Object.entries(shots)) {
    if (only && !name.startsWith(only)) continue;
    const p = await make(env, env.server.origin);
    if (scheme) await p.page.emulateMedia({ colorScheme: scheme });
    await p.tick(400);
    await p.page.screenshot({ path: path.join(OUT, name + '.png'), animations: 'disabled' });
    await p.close();
    console.log('wrote', name + '.png');
  }
} finally {
  await env.close();
}
