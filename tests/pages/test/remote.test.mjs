// Remote window page in Chromium with a scripted shell. The host's page is a view of the shell's own:
// what the page shows there is the last show_remote_host it sent.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../lib/harness.mjs';
import { HOST_A, HOST_B, HOST_C, session, recent, prefs, remoteAnswers } from '../lib/data.mjs';

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.close();
});

const hostUrl = (name) => `${env.server.origin}/host/${name}/`;
const query = (host, promptRecent = '0') => `hostNodeId=${host}&promptRecent=${promptRecent}`;
const names = () => prefs([recent(HOST_A, { displayName: '细胞实验室' }), recent(HOST_B, { displayName: '病理科' })]);

async function withRemote(options, body) {
  const p = await openPage(env, 'remote.html', options);
  try {
    await body(p);
    assert.deepEqual(p.errors.map(String), [], 'page errors');
  } finally {
    await p.close();
  }
}

const frameSrc = async (p) => {
  const shown = (await p.calls('show_remote_host')).at(-1);
  return shown && shown.args.hostNodeId ? shown.args.url : 'about:blank';
};
const tabs = (p) =>
  p.page.$$eval('.remote-tab', (ts) =>
    ts.map((t) => [
      t.querySelector('.tab-name').textContent,
      t.querySelector('.tab-status').textContent,
      t.classList.contains('selected'),
    ]),
  );

describe('markup in host names', () => {
  test('a recent name that looks like markup is shown as typed in the tab, its labels and the title', () => {
    const name = '<img src=x onerror="window.__ran=1">&amp;"';
    return withRemote(
      {
        query: query(HOST_A),
        answers: remoteAnswers({
          get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') })] },
          get_viewer_preferences: { value: prefs([recent(HOST_A, { displayName: name })]) },
        }),
      },
      async (p) => {
        assert.deepEqual(await tabs(p), [[name, '已连接', true]]);
        assert.equal(await p.page.getAttribute('.remote-tab', 'aria-label'), '切换到 ' + name);
        assert.equal(await p.page.getAttribute('.remote-tab .tab-close', 'title'), '断开 ' + name);
        assert.equal(await p.page.textContent('.remote-tab .tab-badge'), '<');
        assert.equal(await p.page.title(), 'Orvik Viewer - ' + name);
        assert.equal(await p.page.locator('#remote-tabbar img').count(), 0);
        assert.equal(await p.page.evaluate(() => window.__ran), undefined);
      },
    );
  });
});

describe('frame address', () => {
  const addresses = [
    { name: 'plain proxy address', proxy: (o) => `${o}/host/a`, expect: (o) => `${o}/host/a?access=remote` },
    { name: 'existing access parameter is replaced', proxy: (o) => `${o}/host/a/?access=local&x=1`, expect: (o) => `${o}/host/a/?access=remote&x=1` },
    { name: 'repeated access parameters collapse to one', proxy: (o) => `${o}/host/a/?access=1&access=2`, expect: (o) => `${o}/host/a/?access=remote` },
    { name: 'not a URL is used unchanged', proxy: () => 'not a url', expect: () => 'not a url' },
  ];
  for (const c of addresses) {
    test(`access=remote exactly once: ${c.name}`, () =>
      withRemote(
        {
          query: query(HOST_A),
          answers: remoteAnswers({ get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: c.proxy(env.server.origin) })] } }),
        },
        async (p) => {
          const src = await frameSrc(p);
          assert.equal(src, c.expect(env.server.origin));
          if (src.startsWith('http')) assert.equal(new URL(src).searchParams.getAll('access').length, 1);
        },
      ));
  }

  test('polling the same sessions never reloads the frame', () =>
    withRemote(
      {
        query: query(HOST_A),
        answers: remoteAnswers({
          get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') })] },
          get_viewer_preferences: { value: names() },
        }),
      },
      async (p) => {
        assert.deepEqual((await p.calls('show_remote_host')).map((c) => c.args), [
          { hostNodeId: HOST_A, url: hostUrl('a') + '?access=remote' },
        ]);
        // phase changes and other fields change between polls; the address does not
        await p.answer('get_viewer_sessions', {
          sequence: [
            { value: [session(HOST_A, 'reconnecting', { proxyUrl: hostUrl('a') })] },
            { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a'), reconnectCount: 1 })] },
          ],
        });
        await p.tick(1200 * 5);
        assert.ok((await p.count('get_viewer_sessions')) >= 6);
        assert.equal(await p.count('show_remote_host'), 1);
        assert.equal(await frameSrc(p), hostUrl('a') + '?access=remote');
        assert.equal(await p.page.title(), 'Orvik Viewer - 细胞实验室');
      },
    ));
});

describe('tabs', () => {
  test('one tab per live host, reconnecting styled, selection follows the query and clicks', () =>
    withRemote(
      {
        query: query(HOST_B),
        answers: remoteAnswers({
          get_viewer_sessions: {
            value: [
              session(HOST_A, 'connected', { proxyUrl: hostUrl('a') }),
              session(HOST_B, 'reconnecting', { proxyUrl: hostUrl('b') }),
              session(HOST_C, 'connecting', { proxyUrl: hostUrl('c') }),
            ],
          },
          get_viewer_preferences: { value: names() },
        }),
      },
      async (p) => {
        assert.deepEqual(await tabs(p), [
          ['细胞实验室', '已连接', false],
          ['病理科', '恢复中', true],
        ]);
        assert.match(await p.page.getAttribute('.remote-tab:nth-child(2) .tab-status', 'class'), /reconnecting/);
        assert.equal(await p.page.getAttribute('.remote-tab:nth-child(1)', 'aria-label'), '切换到 细胞实验室');
        assert.equal(await p.page.getAttribute('.remote-tab:nth-child(1) .tab-close', 'aria-label'), '断开 细胞实验室');
        assert.equal(await p.page.textContent('.remote-tab:nth-child(1) .tab-badge'), '细');
        assert.equal(await frameSrc(p), hostUrl('b') + '?access=remote');
        assert.equal(await p.page.title(), 'Orvik Viewer - 病理科');
        await p.page.click('.remote-tab:nth-child(1) .tab-name');
        assert.equal(await frameSrc(p), hostUrl('a') + '?access=remote');
        assert.equal(await p.page.title(), 'Orvik Viewer - 细胞实验室');
        // keyboard: Enter on a focused tab selects it
        await p.page.focus('.remote-tab:nth-child(2)');
        await p.page.keyboard.press('Enter');
        assert.equal(await frameSrc(p), hostUrl('b') + '?access=remote');
        assert.deepEqual((await tabs(p)).map((t) => t[2]), [false, true]);
      },
    ));

  test('display names: record name, else the host id; badge falls back to O', () =>
    withRemote(
      {
        query: query(HOST_A),
        answers: remoteAnswers({
          get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') }), session(HOST_B, 'connected', { proxyUrl: hostUrl('b') })] },
          get_viewer_preferences: { value: prefs([recent(HOST_A, { displayName: '   ' })]) },
        }),
      },
      async (p) => {
        const [a, b] = await tabs(p);
        assert.equal(a[0], HOST_A);
        assert.equal(b[0], HOST_B);
        assert.deepEqual(await p.page.$$eval('.tab-badge', (n) => n.map((x) => x.textContent)), [HOST_A[0], HOST_B[0]]);
      },
    ));

  test('a host that leaves the list disappears; the first remaining live host is shown', () =>
    withRemote(
      {
        query: query(HOST_B),
        answers: remoteAnswers({
          get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') }), session(HOST_B, 'connected', { proxyUrl: hostUrl('b') })] },
          get_viewer_preferences: { value: names() },
        }),
      },
      async (p) => {
        assert.equal(await frameSrc(p), hostUrl('b') + '?access=remote');
        await p.answer('get_viewer_sessions', { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') })] });
        await p.tick(1200);
        assert.deepEqual(await tabs(p), [['细胞实验室', '已连接', true]]);
        assert.equal(await frameSrc(p), hostUrl('a') + '?access=remote');
        // none left: the text, and the ended host's page goes with it
        await p.answer('get_viewer_sessions', { value: [] });
        await p.tick(1200);
        assert.equal((await p.page.textContent('#remote-tabbar')).trim(), '暂无远程设备');
        assert.equal(await frameSrc(p), 'about:blank');
        await p.tick(1200);
        assert.equal((await p.calls('show_remote_host')).length, 3);
      },
    ));

  test('read failures toast at every poll and keep tabs and frame', () =>
    withRemote(
      {
        query: query(HOST_A),
        answers: remoteAnswers({ get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') })] } }),
      },
      async (p) => {
        await p.answer('get_viewer_preferences', { error: '配置文件读取失败' });
        await p.tick(1200);
        assert.deepEqual(await p.toasts(), ['读取远程状态失败：配置文件读取失败']);
        await p.tick(1200);
        assert.deepEqual(await p.toasts(), ['读取远程状态失败：配置文件读取失败', '读取远程状态失败：配置文件读取失败']);
        assert.equal((await tabs(p)).length, 1);
        assert.equal(await frameSrc(p), hostUrl('a') + '?access=remote');
        // a toast leaves 2800 ms plus 300 ms after it appeared: the first at 4300 ms, the second at 5500 ms
        await p.answer('get_viewer_preferences', { value: prefs() });
        await p.tick(4299 - 2400);
        assert.equal((await p.toasts()).length, 2);
        await p.tick(1);
        assert.equal((await p.toasts()).length, 1);
        await p.tick(1200);
        assert.equal((await p.toasts()).length, 0);
      },
    ));

  test('without the shell bridge: preview title and a blank frame', () =>
    withRemote({ noShell: true, query: query(HOST_A) }, async (p) => {
      assert.equal(await p.page.title(), 'Orvik Viewer - 远程控制（预览）');
      assert.equal(await frameSrc(p), 'about:blank');
      await p.tick(5000);
      assert.equal(await p.count('get_viewer_sessions'), 0);
    }));

  test('without a host in the query the title is the generic one until a host is selected', () =>
    withRemote({ query: '', answers: remoteAnswers() }, async (p) => {
      assert.equal(await p.page.title(), 'Orvik Viewer - 远程控制');
      assert.equal((await p.page.textContent('#remote-tabbar')).trim(), '暂无远程设备');
    }));
});

describe('disconnect question', () => {
  const two = () =>
    remoteAnswers({
      get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') }), session(HOST_B, 'connected', { proxyUrl: hostUrl('b') })] },
      get_viewer_preferences: { value: names() },
      disconnect_viewer_host: { value: [] },
    });

  test('close button asks without selecting; confirming disconnects and shows the next host', () =>
    withRemote({ query: query(HOST_B), answers: two() }, async (p) => {
      await p.page.click('.remote-tab:nth-child(1) .tab-close');
      assert.deepEqual((await tabs(p)).map((t) => t[2]), [false, true]);
      assert.equal(await p.page.textContent('#confirm-modal-title'), '断开远程设备');
      assert.equal(await p.page.textContent('#confirm-modal-message'), '确定断开“细胞实验室”吗？');
      assert.equal(await p.page.textContent('#confirm-modal-confirm'), '断开连接');
      assert.match(await p.page.getAttribute('#confirm-modal-confirm', 'class'), /btn-danger/);
      assert.equal(await p.page.isVisible('#confirm-modal-input-wrap'), false);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'confirm-modal-cancel');
      await p.answer('get_viewer_sessions', { value: [session(HOST_B, 'connected', { proxyUrl: hostUrl('b') })] });
      await p.page.click('#confirm-modal-confirm');
      assert.deepEqual((await p.calls('disconnect_viewer_host'))[0].args, { hostNodeId: HOST_A });
      assert.deepEqual(await p.toasts(), ['已断开 细胞实验室。']);
      assert.deepEqual(await tabs(p), [['病理科', '已连接', true]]);
      assert.equal(await frameSrc(p), hostUrl('b') + '?access=remote');
    }));

  test('disconnecting the last host blanks the frame; a failure shows the action toast', () =>
    withRemote(
      {
        query: query(HOST_A),
        answers: remoteAnswers({
          get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') })] },
          disconnect_viewer_host: { error: 'shell says no' },
        }),
      },
      async (p) => {
        await p.page.click('.tab-close');
        await p.page.click('#confirm-modal-confirm');
        assert.deepEqual(await p.toasts(), ['操作失败：shell says no']);
        await p.answer('disconnect_viewer_host', { value: [] });
        await p.answer('get_viewer_sessions', { value: [] });
        await p.page.click('.tab-close');
        await p.page.keyboard.press('Escape');
        assert.equal(await p.hidden('#confirm-modal'), true);
        assert.equal(await p.count('disconnect_viewer_host'), 1);
        await p.page.click('.tab-close');
        await p.page.click('#confirm-modal-confirm');
        assert.equal(await frameSrc(p), 'about:blank');
      },
    ));
});

describe('recent-connection question', () => {
  const fresh = (extra = {}) =>
    remoteAnswers({
      get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') })] },
      get_viewer_preferences: { value: prefs([recent(HOST_A)]) },
      rename_recent_connection: { value: prefs([recent(HOST_A, { displayName: '实验室' })]) },
      remove_recent_connection: { value: prefs([]) },
      ...extra,
    });
  const shortId = HOST_A.slice(0, 8) + '...' + HOST_A.slice(-6);

  const answers = [
    { name: 'add with a typed name', act: async (p) => { await p.page.fill('#confirm-modal-input', '  实验室 '); await p.page.click('#confirm-modal-confirm'); }, command: 'rename_recent_connection', args: { hostNodeId: HOST_A, displayName: '实验室' }, toast: '已将 实验室 添加到最近连接。' },
    { name: 'add with Enter and a blank field keeps the display name', act: async (p) => { await p.page.fill('#confirm-modal-input', '   '); await p.page.press('#confirm-modal-input', 'Enter'); }, command: 'rename_recent_connection', args: { hostNodeId: HOST_A, displayName: shortId }, toast: `已将 ${shortId} 添加到最近连接。` },
    { name: 'decline with the button', act: (p) => p.page.click('#confirm-modal-cancel'), command: 'remove_recent_connection', args: { hostNodeId: HOST_A }, toast: null },
    { name: 'decline with Escape', act: (p) => p.page.keyboard.press('Escape'), command: 'remove_recent_connection', args: { hostNodeId: HOST_A }, toast: null },
  ];
  for (const c of answers) {
    test(`promptRecent=1: ${c.name}`, () =>
      withRemote({ query: query(HOST_A, '1'), answers: fresh() }, async (p) => {
        assert.equal(await p.page.textContent('#confirm-modal-title'), '添加到最近连接？');
        assert.equal(await p.page.textContent('#confirm-modal-message'), '保存后可以直接从最近连接列表快速访问此显微镜。');
        assert.equal(await p.page.textContent('#confirm-modal-input-label'), '连接名称');
        assert.equal(await p.page.inputValue('#confirm-modal-input'), shortId);
        assert.equal(await p.page.getAttribute('#confirm-modal-input', 'placeholder'), '例如：实验室显微镜');
        assert.equal(await p.page.textContent('#confirm-modal-confirm'), '添加');
        assert.equal(await p.page.textContent('#confirm-modal-cancel'), '暂不添加');
        assert.doesNotMatch(await p.page.getAttribute('#confirm-modal-confirm', 'class'), /btn-danger/);
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'confirm-modal-input');
        await c.act(p);
        assert.equal(await p.hidden('#confirm-modal'), true);
        assert.deepEqual((await p.calls(c.command)).map((x) => x.args), [c.args]);
        const other = c.command === 'rename_recent_connection' ? 'remove_recent_connection' : 'rename_recent_connection';
        assert.equal(await p.count(other), 0);
        assert.deepEqual(await p.toasts(), c.toast ? [c.toast] : []);
        // the dialog closed for good: the next polls do not ask again
        await p.tick(1200 * 2);
        assert.equal(await p.hidden('#confirm-modal'), true);
      }));
  }

  const noQuestion = [
    { name: 'promptRecent=0', q: query(HOST_A, '0') },
    { name: 'promptRecent=true is not "1"', q: query(HOST_A, 'true') },
    { name: 'requested host has no live session', q: query(HOST_B, '1') },
  ];
  for (const c of noQuestion) {
    test(`no question: ${c.name}`, () =>
      withRemote({ query: c.q, answers: fresh() }, async (p) => {
        assert.equal(await p.hidden('#confirm-modal'), true);
      }));
  }

  test('a failing answer shows the action toast', () =>
    withRemote({ query: query(HOST_A, '1'), answers: fresh({ remove_recent_connection: { error: '未找到该连接记录' } }) }, async (p) => {
      await p.page.click('#confirm-modal-cancel');
      assert.deepEqual(await p.toasts(), ['操作失败：未找到该连接记录']);
    }));
});

describe('close question', () => {
  const cases = [
    { name: 'two sessions', sessions: () => [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') }), session(HOST_B, 'reconnecting', { proxyUrl: hostUrl('b') })], message: '关闭窗口将断开当前 2 个连接。也可以最小化窗口并保持连接。' },
    { name: 'no sessions', sessions: () => [], message: '关闭窗口将断开当前连接。也可以最小化窗口并保持连接。' },
  ];
  for (const c of cases) {
    test(`close requested with ${c.name}`, () =>
      withRemote(
        {
          query: query(HOST_A),
          answers: remoteAnswers({ get_viewer_sessions: { value: c.sessions() }, disconnect_all_viewer_hosts: { value: null } }),
        },
        async (p) => {
          await p.page.click('#btn-close');
          assert.equal(await p.count('close_window'), 1);
          await p.emit('viewer-remote-close-requested', null);
          assert.equal(await p.page.textContent('#confirm-modal-title'), '关闭远程窗口');
          assert.equal(await p.page.textContent('#confirm-modal-message'), c.message);
          assert.equal(await p.page.textContent('#confirm-modal-cancel'), '最小化窗口');
          assert.equal(await p.page.textContent('#confirm-modal-confirm'), '断开全部连接');
          await p.page.click('#confirm-modal-cancel');
          assert.equal(await p.count('minimize_window'), 1);
          assert.equal(await p.count('disconnect_all_viewer_hosts'), 0);
          await p.emit('viewer-remote-close-requested', null);
          await p.page.click('#confirm-modal-confirm');
          assert.equal(await p.count('disconnect_all_viewer_hosts'), 1);
          assert.equal(await frameSrc(p), 'about:blank');
          assert.equal((await p.page.textContent('#remote-tabbar')).trim(), '暂无远程设备');
        },
      ));
  }

  test('a failed listener registration shows its toast', () =>
    withRemote({ query: query(HOST_A), answers: remoteAnswers(), failListen: 'listener refused' }, async (p) => {
      assert.deepEqual(await p.toasts(), ['关闭事件监听初始化失败：listener refused']);
    }));
});

describe('title bar', () => {
  for (const [button, command] of [
    ['#btn-minimize', 'minimize_window'],
    ['#btn-maximize', 'toggle_maximize_window'],
  ]) {
    test(`${button} sends ${command}`, () =>
      withRemote({ query: query(HOST_A), answers: remoteAnswers() }, async (p) => {
        await p.page.click(button);
        assert.equal(await p.count(command), 1);
      }));
  }
});

// One transparent pixel: a stand-in for the native side's picture of a host's view.
const PIXEL_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

describe('window share over the host page', () => {
  const shapes = async (p) => (await p.calls('set_remote_chrome')).map((c) => c.args);
  const last = async (p) => (await shapes(p)).at(-1);

  test('the title bar alone while the host page shows; the whole window for the panel and questions', () =>
    withRemote(
      {
        query: query(HOST_A),
        answers: remoteAnswers({
          get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') })] },
        }),
      },
      async (p) => {
        // before a host is known the page covers the window (its placeholder shows)
        assert.equal((await shapes(p))[0].cover, true);
        assert.deepEqual(await last(p), { cover: false, titleBar: 40 });
        assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains('has-host')), true);
        assert.equal(await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');

        // the native side answers the growing share with a picture of the host's view: it stands
        // in for the page under the panel, and goes with the panel
        await p.answer('set_remote_chrome', { value: { hostPicture: PIXEL_PNG, top: 40 } });
        await p.page.click('#btn-downloads');
        assert.equal((await last(p)).cover, true);
        assert.equal(await p.hidden('#remote-backdrop'), false);
        await p.tick(0);
        assert.equal(await p.hidden('#host-picture'), false);
        assert.equal(await p.page.evaluate(() => document.getElementById('host-picture').style.top), '40px');
        await p.answer('set_remote_chrome', { value: null });
        await p.page.keyboard.press('Escape');
        assert.deepEqual(await last(p), { cover: false, titleBar: 40 });
        assert.equal(await p.hidden('#host-picture'), true);

        await p.page.click('.tab-close');
        assert.equal((await last(p)).cover, true);
        assert.equal(await p.hidden('#remote-backdrop'), true, 'the dialog dims by itself');
        await p.page.keyboard.press('Escape');
        assert.equal((await last(p)).cover, false);

        // a toast shows inside the title bar, clear of the tools: the share stays the title bar
        await p.answer('get_viewer_sessions', { error: 'gone' });
        await p.tick(1200);
        assert.deepEqual(await last(p), { cover: false, titleBar: 40 });
        const place = await p.page.evaluate(() => {
          const toast = document.querySelector('#toast-container .toast').getBoundingClientRect();
          const tools = document.querySelector('.title-tools').getBoundingClientRect();
          return { top: toast.top, bottom: toast.bottom, right: toast.right, tools: tools.left };
        });
        assert.ok(place.top >= 0 && place.bottom <= 40 && place.right <= place.tools, JSON.stringify(place));
        await p.answer('get_viewer_sessions', { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') })] });
        await p.tick(2800 + 300 + 100);
        assert.deepEqual(await last(p), { cover: false, titleBar: 40 });
        // the same share is never sent twice in a row
        const all = (await shapes(p)).map((s) => JSON.stringify(s));
        assert.ok(all.every((s, i) => i === 0 || s !== all[i - 1]), all.join(' '));
      },
    ));

  test('switching tabs back shows the first host again without a new address; a refused view toasts', () =>
    withRemote(
      {
        query: query(HOST_A),
        answers: remoteAnswers({
          get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: hostUrl('a') }), session(HOST_B, 'connected', { proxyUrl: hostUrl('b') })] },
          get_viewer_preferences: { value: names() },
        }),
      },
      async (p) => {
        await p.page.click('.remote-tab:nth-child(2) .tab-name');
        await p.page.click('.remote-tab:nth-child(1) .tab-name');
        assert.deepEqual((await p.calls('show_remote_host')).map((c) => c.args.hostNodeId), [HOST_A, HOST_B, HOST_A]);
        await p.answer('show_remote_host', { error: '该主机当前没有活动连接' });
        await p.page.click('.remote-tab:nth-child(2) .tab-name');
        assert.deepEqual(await p.toasts(), ['操作失败：该主机当前没有活动连接']);
      },
    ));
});
