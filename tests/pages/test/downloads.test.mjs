// Downloads panel of the remote window, driven by the script texts the application evaluates in the page.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../lib/harness.mjs';
import { HOST_A, session, remoteAnswers, mainAnswers } from '../lib/data.mjs';
import { scripts } from '../lib/bridge_scripts.mjs';

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.close();
});

const URL_A = 'http://127.0.0.1:8088/files/scan.tif';
const URL_B = 'http://127.0.0.1:8088/files/report.pdf';

async function withPanel(extra, body) {
  const p = await openPage(env, 'remote.html', {
    query: `hostNodeId=${HOST_A}&promptRecent=0`,
    answers: remoteAnswers({
      get_viewer_sessions: { value: [session(HOST_A, 'connected', { proxyUrl: `${env.server.origin}/host/a/` })] },
      cancel_viewer_download: { value: null },
      open_download_folder: { value: null },
      ...extra,
    }),
  });
  const run = async (...texts) => {
    for (const text of texts) await p.page.evaluate(text);
  };
  const items = () =>
    p.page.$$eval('#download-list .download-item', (rows) =>
      rows.map((r) => ({
        name: r.querySelector('.download-name').textContent,
        status: r.querySelector('.download-status').textContent,
        size: r.querySelector('.download-size').textContent,
        bar: r.querySelector('.download-progress-bar')?.style.width ?? null,
        error: r.querySelector('.download-error')?.textContent ?? null,
        buttons: [...r.querySelectorAll('button')].map((b) => b.textContent.trim()),
        state: [...r.classList].find((c) => c.startsWith('state-')),
      })),
    );
  try {
    await body({ ...p, run, items });
    assert.deepEqual(p.errors.map(String), [], 'page errors');
  } finally {
    await p.close();
  }
}

const badge = (p) => p.page.$eval('#download-badge', (b) => (b.hidden ? null : b.textContent));

describe('intercepted download', () => {
  test('add opens the panel; start, progress and completion fill it in', () =>
    withPanel({}, async (p) => {
      assert.equal(await p.hidden('#download-panel'), true);
      assert.equal((await p.page.textContent('#download-list')).trim(), '暂无下载记录');
      await p.run(scripts.add('viewer_dl_1_1', 'scan.tif', URL_A));
      assert.equal(await p.hidden('#download-panel'), false);
      assert.equal(await p.page.getAttribute('#btn-downloads', 'aria-expanded'), 'true');
      assert.equal(await badge(p), '1');
      assert.match(await p.page.getAttribute('#btn-downloads', 'class'), /active/);
      assert.deepEqual(await p.items(), [
        { name: 'scan.tif', status: '下载中 0%', size: '-', bar: null, error: null, buttons: ['取消'], state: 'state-progressing' },
      ]);
      await p.run(scripts.start('viewer_dl_1_1', 'scan (1).tif', 1048576, '0 B / 1.00 MB'));
      assert.deepEqual((await p.items())[0], { name: 'scan (1).tif', status: '下载中 0%', size: '0 B / 1.00 MB', bar: '0%', error: null, buttons: ['取消'], state: 'state-progressing' });
      await p.run(scripts.progress('viewer_dl_1_1', 524288, 1048576, 50, '512.00 KB / 1.00 MB'));
      assert.deepEqual((await p.items())[0].status, '下载中 50%');
      assert.deepEqual((await p.items())[0].size, '512.00 KB / 1.00 MB');
      assert.deepEqual((await p.items())[0].bar, '50%');
      const [bar, track] = await Promise.all([
        p.page.locator('.download-progress-bar').boundingBox(),
        p.page.locator('.download-progress').boundingBox(),
      ]);
      assert.ok(Math.abs(bar.width - track.width / 2) <= 1, `bar ${bar.width} of ${track.width}`);
      await p.run(scripts.completion('viewer_dl_1_1', 1048576, 1048576, 'scan (1).tif', '1.00 MB', '/home/u/Downloads/scan (1).tif'));
      assert.deepEqual(await p.items(), [
        { name: 'scan (1).tif', status: '已完成', size: '1.00 MB / 1.00 MB', bar: null, error: null, buttons: ['打开文件所在目录', '×'], state: 'state-completed' },
      ]);
      assert.equal(await badge(p), null);
      await p.page.click('.download-open');
      assert.deepEqual((await p.calls('open_download_folder'))[0].args, { path: '/home/u/Downloads/scan (1).tif' });
    }));

  const endings = [
    { name: 'cancelled with a known total', scripts: [scripts.start('d', 'f.bin', 2048, '0 B / 2.00 KB'), scripts.progress('d', 1024, 2048, 50, '1.00 KB / 2.00 KB'), scripts.cancelled('d')], status: '已取消', size: '1.00 KB / 2.00 KB', error: null, state: 'state-cancelled' },
    { name: 'cancelled without a total', scripts: [scripts.progress('d', 1024, 0, 0, '1.00 KB'), scripts.cancelled('d')], status: '已取消', size: '已取消', error: null, state: 'state-cancelled' },
    { name: 'failure right after add', scripts: [scripts.failure('d', '服务器返回 HTTP 404')], status: '下载失败', size: '-', error: '服务器返回 HTTP 404', state: 'state-failed' },
    { name: 'progress without a total shows the size text and no bar', scripts: [scripts.progress('d', 5000, 0, 0, '4.88 KB')], status: '下载中 0%', size: '4.88 KB', error: null, state: 'state-progressing' },
  ];
  for (const c of endings) {
    test(`ending: ${c.name}`, () =>
      withPanel({}, async (p) => {
        await p.run(scripts.add('d', 'f.bin', URL_A), ...c.scripts);
        const [item] = await p.items();
        assert.equal(item.status, c.status);
        assert.equal(item.size, c.size);
        assert.equal(item.error, c.error);
        assert.equal(item.state, c.state);
        assert.equal(item.bar, null);
      }));
  }

  test('a download waiting for its turn stays cancellable and says it waits; a refused link fails at once', () =>
    withPanel({}, async (p) => {
      await p.run(scripts.add('viewer_dl_5_5', 'z-stack-5.tif', URL_A), scripts.waiting('viewer_dl_5_5'));
      await p.run(scripts.add('viewer_dl_6_6', 'lan.bin', 'http://192.168.1.20/videos/lan.bin'),
        scripts.failure('viewer_dl_6_6', '此下载地址不属于已连接主机，已拒绝'));
      const [refused, waiting] = await p.items();
      assert.equal(waiting.size, '排队等待中');
      assert.equal(waiting.state, 'state-progressing');
      assert.ok(waiting.buttons.includes('取消'), waiting.buttons.join());
      assert.equal(refused.state, 'state-failed');
      assert.equal(refused.error, '此下载地址不属于已连接主机，已拒绝');
    }));

  test('add-failed inserts a failed item without opening the panel', () =>
    withPanel({}, async (p) => {
      await p.run(scripts.addFailed('viewer_dl_9_9', 'x.bin', URL_A));
      assert.equal(await p.hidden('#download-panel'), true);
      await p.page.click('#btn-downloads');
      assert.deepEqual(await p.items(), [
        { name: 'x.bin', status: '下载失败', size: '-', bar: null, error: '下载任务初始化失败', buttons: ['×'], state: 'state-failed' },
      ]);
      assert.equal(await badge(p), null);
    }));
});

describe('merge rules', () => {
  test('newest first; a second add for a progressing URL merges and keeps the old id', () =>
    withPanel({}, async (p) => {
      await p.run(scripts.add('id1', 'a.tif', URL_A), scripts.add('id2', 'b.pdf', URL_B));
      assert.deepEqual((await p.items()).map((i) => i.name), ['b.pdf', 'a.tif']);
      await p.run(scripts.add('id3', 'a-again.tif', URL_A));
      assert.deepEqual((await p.items()).map((i) => i.name), ['b.pdf', 'a-again.tif']);
      // the merged item kept id1: updates for id3 find nothing, updates for id1 land
      await p.run(scripts.failure('id3', 'lost'));
      assert.equal((await p.items())[1].status, '下载中 0%');
      await p.run(scripts.failure('id1', 'landed'));
      assert.equal((await p.items())[1].error, 'landed');
      // a finished item with the same URL is not merged into: a new add inserts
      await p.run(scripts.add('id4', 'a-third.tif', URL_A));
      assert.deepEqual((await p.items()).map((i) => i.name), ['a-third.tif', 'b.pdf', 'a-again.tif']);
    }));

  test('same id merges even without a url', () =>
    withPanel({}, async (p) => {
      await p.run(scripts.add('id1', 'a.tif', URL_A));
      await p.page.evaluate(() => window.__orvikDownloads.add({ id: 'id1', filename: 'renamed.tif' }));
      assert.deepEqual((await p.items()).map((i) => i.name), ['renamed.tif']);
    }));

  test('update with an unknown id re-renders and changes nothing', () =>
    withPanel({}, async (p) => {
      await p.run(scripts.add('id1', 'a.tif', URL_A));
      const before = await p.items();
      await p.run(scripts.failure('nope', 'x'), scripts.cancelled('nope'));
      assert.deepEqual(await p.items(), before);
    }));

  const byUrl = [
    { name: 'completion', script: scripts.completedByUrl(URL_A, 'scan.tif', '3.00 MB', '/d/scan.tif'), status: '已完成', size: '3.00 MB', error: null, buttons: ['打开文件所在目录', '×'] },
    { name: 'failure', script: scripts.failedByUrl(URL_A, 'scan.tif'), status: '下载失败', size: '-', error: '下载失败', buttons: ['×'] },
    { name: 'incomplete', script: scripts.incompleteByUrl(URL_A), status: '下载失败', size: '-', error: '下载未完成', buttons: ['×'] },
  ];
  for (const c of byUrl) {
    test(`by-URL ${c.name} touches only the progressing item, once`, () =>
      withPanel({}, async (p) => {
        await p.run(scripts.add('w1', 'scan.tif', URL_A), scripts.add('w2', 'other.bin', URL_B));
        await p.run(c.script);
        const [other, item] = await p.items();
        assert.equal(other.status, '下载中 0%');
        assert.deepEqual([item.status, item.size, item.error, item.buttons], [c.status, c.size, c.error, c.buttons]);
        // a second by-URL script for the same URL finds no progressing item
        await p.run(scripts.completedByUrl(URL_A, 'late.tif', '1 B', '/d/late.tif'));
        assert.deepEqual((await p.items())[1], item);
        // and an unknown URL changes nothing
        await p.run(scripts.failedByUrl('http://127.0.0.1:8088/unknown', 'x'));
        assert.equal((await p.items())[0].status, '下载中 0%');
      }));
  }

  test('quotes, backslashes and line breaks in names and paths arrive intact and are shown as text', () =>
    withPanel({}, async (p) => {
      const name = 'a "quoted" <b>name</b>\n2.txt';
      const path = 'C:\\Users\\实验员\\Downloads\\a "quoted".txt';
      await p.run(scripts.add('q', name, URL_A), scripts.completion('q', 10, 10, name, '10 B', path));
      const [item] = await p.items();
      assert.equal(item.name, name);
      assert.equal(await p.page.locator('.download-item b').count(), 0);
      assert.equal(await p.page.getAttribute('.download-name', 'title'), name);
      await p.page.click('.download-open');
      assert.deepEqual((await p.calls('open_download_folder'))[0].args, { path });
    }));

  test('clear keeps progressing and cancelling items, from the script and the button', () =>
    withPanel({ cancel_viewer_download: { hold: true } }, async (p) => {
      await p.run(
        scripts.add('done', 'done.bin', 'http://x/1'),
        scripts.completion('done', 1, 1, 'done.bin', '1 B', '/d/done.bin'),
        scripts.add('failed', 'failed.bin', 'http://x/2'),
        scripts.failure('failed', 'x'),
        scripts.add('stopped', 'stopped.bin', 'http://x/3'),
        scripts.cancelled('stopped'),
        scripts.add('cancelling', 'cancelling.bin', 'http://x/4'),
        scripts.add('running', 'running.bin', 'http://x/5'),
      );
      await p.page.click('.download-item:has-text("cancelling.bin") .download-cancel');
      await p.run('window.__orvikDownloads?.clear();');
      assert.deepEqual((await p.items()).map((i) => i.name), ['running.bin', 'cancelling.bin']);
      await p.run(scripts.add('late', 'late.bin', 'http://x/6'), scripts.failure('late', 'y'));
      await p.page.click('#download-clear');
      assert.deepEqual((await p.items()).map((i) => i.name), ['running.bin', 'cancelling.bin']);
    }));

  test('at most 200 items: the oldest finished one makes room, none does while all run', () =>
    withPanel({}, async (p) => {
      const running = Array.from({ length: 199 }, (_, i) => scripts.add(`r${i}`, `r${i}.bin`, `http://x/r${i}`));
      await p.run(
        scripts.add('old', 'old.bin', 'http://x/old'),
        scripts.failure('old', 'x'),
        running.join('\n'),
        scripts.add('new', 'new.bin', 'http://x/new'),
      );
      let names = (await p.items()).map((i) => i.name);
      assert.equal(names.length, 200);
      assert.equal(names[0], 'new.bin');
      assert.equal(names.includes('old.bin'), false);
      await p.run(scripts.add('more', 'more.bin', 'http://x/more'));
      names = (await p.items()).map((i) => i.name);
      assert.equal(names.length, 200);
      assert.equal(names.includes('more.bin'), false);
    }));

  test('a page without the bridge object ignores the scripts', async () => {
    const p = await openPage(env, 'index.html', { answers: mainAnswers() });
    try {
      await p.page.evaluate(scripts.add('x', 'x', URL_A));
      await p.page.evaluate(scripts.cancelled('x'));
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
});

describe('cancel and open folder', () => {
  const cancels = [
    { name: 'the cancelled script arrives', answer: { value: null }, then: scripts.cancelled('c'), status: '已取消', size: '已取消', error: null },
    { name: 'the task already finished', answer: { error: 'download task not found or already finished' }, status: '下载失败', size: '-', error: 'download task not found or already finished' },
    { name: 'a rejection without text', answer: { error: '' }, status: '下载失败', size: '-', error: '取消失败' },
  ];
  for (const c of cancels) {
    test(`cancel: ${c.name}`, () =>
      withPanel({ cancel_viewer_download: { hold: true } }, async (p) => {
        await p.run(scripts.add('c', 'c.bin', URL_A));
        await p.page.click('.download-cancel');
        assert.deepEqual((await p.calls('cancel_viewer_download'))[0].args, { id: 'c' });
        assert.deepEqual((await p.items())[0].status, '正在取消');
        assert.deepEqual((await p.items())[0].size, '正在取消');
        assert.deepEqual((await p.items())[0].buttons, ['×']);
        assert.equal(await badge(p), null);
        assert.equal(await p.hidden('#download-panel'), false);
        await p.release('cancel_viewer_download', c.answer);
        if (c.then) await p.run(c.then);
        const [item] = await p.items();
        assert.deepEqual([item.status, item.size, item.error], [c.status, c.size, c.error]);
      }));
  }

  test('open folder failure shows its toast and leaves the panel open', () =>
    withPanel({ open_download_folder: { error: '无法打开下载文件夹：no file manager' } }, async (p) => {
      await p.run(scripts.add('o', 'o.bin', URL_A), scripts.completion('o', 1, 0, 'o.bin', '1 B', '/d/o.bin'));
      assert.equal((await p.items())[0].size, '1 B');
      await p.page.click('.download-open');
      assert.deepEqual(await p.toasts(), ['打开文件夹失败：无法打开下载文件夹：no file manager']);
      assert.equal(await p.hidden('#download-panel'), false);
    }));
});

describe('panel', () => {
  test('button toggles; close button, Escape and outside clicks close; removing an item keeps it open', () =>
    withPanel({}, async (p) => {
      await p.page.click('#btn-downloads');
      assert.equal(await p.hidden('#download-panel'), false);
      await p.page.click('#btn-downloads');
      assert.equal(await p.hidden('#download-panel'), true);
      await p.page.click('#btn-downloads');
      await p.page.click('#download-panel-close');
      assert.equal(await p.hidden('#download-panel'), true);
      await p.page.click('#btn-downloads');
      await p.page.keyboard.press('Escape');
      assert.equal(await p.hidden('#download-panel'), true);
      await p.run(scripts.add('r', 'r.bin', URL_A), scripts.failure('r', 'x'), scripts.add('s', 's.bin', URL_B));
      assert.equal(await p.hidden('#download-panel'), false);
      await p.page.click('.download-item:has-text("r.bin") .download-remove');
      assert.deepEqual((await p.items()).map((i) => i.name), ['s.bin']);
      assert.equal(await p.hidden('#download-panel'), false);
      // outside: the title bar, and the dimmed host page (this page covers it while the panel is open)
      await p.page.mouse.click(700, 20);
      assert.equal(await p.hidden('#download-panel'), true);
      await p.page.click('#btn-downloads');
      assert.equal(await p.hidden('#remote-backdrop'), false);
      await p.page.mouse.click(300, 500);
      assert.equal(await p.hidden('#download-panel'), true);
      assert.equal(await p.hidden('#remote-backdrop'), true);
    }));

  const sizes = [
    { total: 1023, text: '1023 B' },
    { total: 1024, text: '1.00 KB' },
    { total: 1048575, text: '1024.00 KB' },
    { total: 1048576 * 1.5, text: '1.50 MB' },
    { total: 1073741824, text: '1.00 GB' },
  ];
  for (const c of sizes) {
    test(`size text of ${c.total} bytes is ${c.text}`, () =>
      withPanel({}, async (p) => {
        await p.run(scripts.add('s', 's.bin', URL_A), scripts.progress('s', 0, c.total, 0, 'ignored'));
        assert.equal((await p.items())[0].size, `0 B / ${c.text}`);
      }));
  }

  test('progress outside 0..100 is clamped in the bar', () =>
    withPanel({}, async (p) => {
      await p.run(scripts.add('s', 's.bin', URL_A));
      await p.page.evaluate(() => window.__orvikDownloads.update('s', { totalBytes: 10, downloadedBytes: 20, progress: 180 }));
      assert.equal((await p.items())[0].bar, '100%');
      await p.page.evaluate(() => window.__orvikDownloads.update('s', { progress: 'n/a' }));
      assert.equal((await p.items())[0].status, '下载中 0%');
      assert.equal((await p.items())[0].bar, '0%');
    }));
});

describe('a page that starts again', () => {
  test('shows the running and finished downloads the application reports, panel closed', () =>
    withPanel(
      {
        get_viewer_downloads: {
          value: [
            { id: 'viewer_dl_2_1', filename: 'report.pdf', url: URL_B, state: 'progressing', progress: 40, downloadedBytes: 400, totalBytes: 1000, size: '400 B / 1000 B' },
            { id: 'viewer_dl_1_0', filename: 'scan.tif', url: URL_A, state: 'completed', progress: 100, downloadedBytes: 2048, totalBytes: 2048, size: '2.00 KB', savedPath: '/home/u/Downloads/scan.tif' },
          ],
        },
      },
      async (p) => {
        assert.equal(await p.count('get_viewer_downloads'), 1);
        assert.equal(await p.hidden('#download-panel'), true);
        assert.equal(await badge(p), '1');
        await p.page.click('#btn-downloads');
        assert.deepEqual(
          (await p.items()).map((i) => [i.name, i.status, i.size, i.state]),
          [
            ['report.pdf', '下载中 40%', '400 B / 1000 B', 'state-progressing'],
            ['scan.tif', '已完成', '2.00 KB / 2.00 KB', 'state-completed'],
          ],
        );
        // later scripts go on from there
        await p.run(scripts.progress('viewer_dl_2_1', 1000, 1000, 99, '1000 B / 1000 B'));
        assert.equal((await p.items())[0].status, '下载中 99%');
      },
    ));
});
