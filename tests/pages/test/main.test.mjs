// Main window page in Chromium with a scripted shell.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../lib/harness.mjs';
import { HOST_A, HOST_B, CODE, idle, session, recent, prefs, mainAnswers } from '../lib/data.mjs';

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.close();
});

async function withPage(options, body) {
  const p = await openPage(env, 'index.html', options);
  try {
    await body(p);
    assert.deepEqual(p.errors.map(String), [], 'page errors');
  } finally {
    await p.close();
  }
}

const phaseOf = (p) => p.page.getAttribute('#connect-card', 'data-phase');

describe('pairing code and port', () => {
  const pasted = [
    {
      name: 'code followed by a blank and more text',
      text: CODE + ' 请在 10 分钟内连接',
      expect: CODE,
    },
    {
      name: 'invitation message with a link',
      text: '邀请您访问显微镜：orvik-viewer://connect?c=' + CODE + '&n=Lab',
      expect: CODE,
    },
    { name: 'code cut at the first character outside the set', text: '"OV1.ab_c-9"。', expect: 'OV1.ab_c-9' },
  ];
  for (const c of pasted) {
    test(`typing leaves only the code: ${c.name}`, () =>
      withPage({ answers: mainAnswers({ connect_viewer: { hold: true } }) }, async (p) => {
        await p.page.fill('#pairing-code', c.text);
        assert.equal(await p.page.inputValue('#pairing-code'), c.expect);
        await p.page.click('#connect-btn');
        const [call] = await p.calls('connect_viewer');
        assert.equal(call.args.pairingCode, c.expect);
      }));
  }

  test('text without a code stays as typed; connecting sends it trimmed', () =>
    withPage({ answers: mainAnswers({ connect_viewer: { hold: true } }) }, async (p) => {
      await p.page.fill('#pairing-code', '  not a code  ');
      assert.equal(await p.page.inputValue('#pairing-code'), '  not a code  ');
      await p.page.click('#connect-btn');
      assert.equal((await p.calls('connect_viewer'))[0].args.pairingCode, 'not a code');
    }));

  const ports = [
    { field: '', sent: 8088 },
    { field: '9100', sent: 9100 },
    { field: '9100.7', sent: 9100 },
    { field: '99999', sent: 99999 },
  ];
  for (const c of ports) {
    test(`port field "${c.field}" sends preferredPort ${c.sent}`, () =>
      withPage({ answers: mainAnswers({ connect_viewer: { hold: true }, save_viewer_preferences: { hold: true } }) }, async (p) => {
        await p.page.click('#settings-panel summary');
        await p.page.fill('#port-input', c.field);
        await p.page.fill('#pairing-code', CODE);
        await p.page.press('#pairing-code', 'Control+Enter');
        const calls = await p.calls('connect_viewer');
        assert.deepEqual(calls[0].args, { pairingCode: CODE, preferredPort: c.sent, autoOpenRemote: true });
      }));
  }

  test('empty code: warning toast, no command, focus back in the text area', () =>
    withPage({ answers: mainAnswers() }, async (p) => {
      await p.page.fill('#pairing-code', '   ');
      await p.page.click('#connect-btn');
      assert.equal(await p.count('connect_viewer'), 0);
      assert.deepEqual(await p.toasts(), ['请复制显微镜端生成的完整连接码，然后粘贴到输入框中。']);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pairing-code');
      assert.equal(await phaseOf(p), 'error');
    }));
});

describe('connect flow', () => {
  test('button is loading while connect_viewer runs, success applies the status and reloads preferences', () =>
    withPage({ answers: mainAnswers({ connect_viewer: { hold: true } }) }, async (p) => {
      await p.page.fill('#pairing-code', CODE);
      await p.page.click('#connect-btn');
      const btn = p.page.locator('#connect-btn');
      assert.equal(await btn.textContent().then((t) => t.trim()), '正在连接');
      assert.equal(await btn.getAttribute('aria-busy'), 'true');
      assert.equal(await btn.isDisabled(), true);
      assert.match(await btn.getAttribute('class'), /loading/);
      const prefsBefore = await p.count('get_viewer_preferences');
      await p.release('connect_viewer', { value: session(HOST_A) });
      assert.equal(await btn.textContent().then((t) => t.trim()), '连接');
      assert.equal(await btn.isDisabled(), false);
      assert.ok((await p.count('get_viewer_preferences')) > prefsBefore);
      assert.ok((await p.count('get_viewer_sessions')) >= 1);
      assert.deepEqual(await p.toasts(), ['远程访问已就绪，可以开始使用显微镜。']);
    }));

  test('failed connect shows the error dialog and the error record survives idle polls', () =>
    withPage({ answers: mainAnswers({ connect_viewer: { error: '配对码无效: 缺少 OV1. 前缀' } }) }, async (p) => {
      await p.page.fill('#pairing-code', CODE);
      await p.page.click('#connect-btn');
      assert.equal(await p.hidden('#error-modal'), false);
      assert.equal(await phaseOf(p), 'error');
      await p.tick(1200 * 3);
      assert.ok((await p.count('get_viewer_status')) >= 4);
      assert.equal(await phaseOf(p), 'error');
      assert.equal(await p.page.isDisabled('#connect-btn'), false);
      // A later non-idle answer is applied; the next connect attempt forgets the record.
      await p.answer('get_viewer_status', { value: session(HOST_A) });
      await p.tick(1200);
      assert.equal(await phaseOf(p), 'connected');
      await p.answer('get_viewer_status', { value: idle() });
      await p.tick(1200);
      assert.equal(await phaseOf(p), 'error');
      await p.answer('connect_viewer', { hold: true });
      await p.page.click('#error-modal-close');
      await p.page.click('#connect-btn');
      await p.release('connect_viewer', { value: idle() });
      await p.tick(1200);
      assert.equal(await phaseOf(p), 'idle');
    }));

  test('a rejected status poll applies an error record without refreshing sessions', () =>
    withPage({ answers: mainAnswers() }, async (p) => {
      const sessionsBefore = await p.count('get_viewer_sessions');
      await p.answer('get_viewer_status', { error: 'bridge gone' });
      await p.tick(1200);
      assert.equal(await phaseOf(p), 'error');
      assert.equal(await p.count('get_viewer_sessions'), sessionsBefore);
    }));
});

describe('status toasts and polling', () => {
  const sequences = [
    { name: 'first poll connected', phases: ['connected'], toasts: [] },
    {
      name: 'reconnecting then connected',
      phases: ['connected', 'reconnecting', 'connected'],
      toasts: ['远程连接已中断，正在自动恢复。', '远程访问已就绪，可以开始使用显微镜。'],
    },
    { name: 'idle then connected', phases: ['idle', 'connected'], toasts: ['远程访问已就绪，可以开始使用显微镜。'] },
    { name: 'connected stays connected', phases: ['connected', 'connected', 'connected'], toasts: [] },
    { name: 'unknown phase counts as idle', phases: ['connected', 'weird', 'connected'], toasts: ['远程访问已就绪，可以开始使用显微镜。'] },
  ];
  for (const c of sequences) {
    test(`toasts: ${c.name}`, () =>
      withPage(
        {
          answers: mainAnswers({
            get_viewer_status: {
              sequence: c.phases.map((phase) => ({ value: phase === 'idle' ? idle() : session(HOST_A, phase) })),
            },
          }),
        },
        async (p) => {
          // start-up applied the first answer; every poll applies the next
          await p.tick(1200 * (c.phases.length - 1));
          assert.deepEqual(await p.toasts(), c.toasts);
        },
      ));
  }

  test('polls every 1200 ms: status, then sessions', () =>
    withPage({ answers: mainAnswers() }, async (p) => {
      const before = await p.count('get_viewer_status');
      await p.tick(1199);
      assert.equal(await p.count('get_viewer_status'), before);
      await p.tick(1);
      assert.equal(await p.count('get_viewer_status'), before + 1);
      const order = (await p.calls()).map((c) => c.command).slice(-2);
      assert.deepEqual(order, ['get_viewer_status', 'get_viewer_sessions']);
    }));

  test('toast is visible, hidden after 3200 ms and removed 300 ms later', () =>
    withPage({ answers: mainAnswers() }, async (p) => {
      await p.page.click('#connect-btn');
      await p.tick(20);
      const toast = p.page.locator('.toast');
      assert.match(await toast.getAttribute('class'), /visible/);
      await p.tick(3200);
      assert.doesNotMatch(await toast.getAttribute('class'), /visible/);
      assert.equal(await toast.count(), 1);
      await p.tick(300);
      assert.equal(await toast.count(), 0);
    }));

  test('without the shell bridge: empty list, idle, no polling', () =>
    withPage({ noShell: true }, async (p) => {
      await p.tick(5000);
      assert.equal(await p.count('get_viewer_status'), 0);
      assert.equal((await p.text('#connection-list')).trim(), '粘贴连接码开始连接设备');
      assert.equal(await phaseOf(p), 'idle');
      assert.equal(await p.page.inputValue('#port-input'), '8088');
    }));
});

describe('connection list', () => {
  const twoHosts = () =>
    mainAnswers({
      get_viewer_status: { value: session(HOST_A) },
      get_viewer_sessions: { value: [session(HOST_A, 'connected', { transportKind: null })] },
      get_viewer_preferences: {
        value: prefs([recent(HOST_A, { displayName: '细胞实验室' }), recent(HOST_B, { displayName: '病理科', lastTransportKind: null, lastPort: 8090 })]),
      },
    });

  test('session rows first, then recent rows without a session; counts and badge', () =>
    withPage({ answers: twoHosts() }, async (p) => {
      await p.tick(1200);
      const rows = await p.page.$$eval('.conn-row', (rs) =>
        rs.map((r) => [r.dataset.kind, r.querySelector('.row-name').textContent, r.querySelector('.row-sub').textContent]),
      );
      assert.equal(rows.length, 2);
      assert.deepEqual(rows[0], ['session', '细胞实验室', '已连接 · 连接已建立']);
      assert.equal(rows[1][0], 'recent');
      assert.equal(rows[1][1], '病理科');
      assert.match(rows[1][2], / · 端口 8090 · 已记录$/);
      assert.equal(await p.text('#online-badge'), '1 个在线');
      assert.match(await p.page.getAttribute('#online-badge', 'class'), /highlighted/);
      assert.equal(await p.text('#overview-online'), '1');
      assert.equal(await p.text('#overview-saved'), '2');
      assert.equal(await p.page.isDisabled('#clear-recent-btn'), false);
    }));

  test('an open menu stays open across polls that rebuild the rows', () =>
    withPage({ answers: twoHosts() }, async (p) => {
      await p.tick(1200);
      await p.page.click('.session-row [data-action="menu"]');
      assert.equal(await p.page.isVisible('.session-row .row-menu'), true);
      for (let i = 1; i <= 3; i += 1) {
        await p.answer('get_viewer_sessions', { value: [session(HOST_A, 'connected', { reconnectCount: i })] });
        await p.tick(1200);
        assert.equal(await p.page.isVisible('.session-row .row-menu'), true, `after poll ${i}`);
      }
      // one menu at a time; a click elsewhere closes it
      await p.page.locator('.recent-row [data-action="menu"]').dispatchEvent('click');
      assert.equal(await p.page.isVisible('.session-row .row-menu'), false);
      assert.equal(await p.page.isVisible('.recent-row .row-menu'), true);
      await p.page.click('h1');
      assert.equal(await p.page.locator('.row-menu:visible').count(), 0);
    }));

  test('row click expands the details; a host that leaves forgets its expansion', () =>
    withPage({ answers: twoHosts() }, async (p) => {
      await p.tick(1200);
      await p.page.click('.session-row .row-name');
      const details = await p.page.$$eval('.row-detail dt, .row-detail dd', (n) => n.map((x) => x.textContent));
      assert.deepEqual(details.slice(0, 8), ['状态', '已连接', '连接方式', '-', '本地端口', '8088', '本地地址', 'http://127.0.0.1:8088']);
      assert.ok(details.includes('自动恢复') && details.includes('0 次'));
      await p.page.click('.detail-copy');
      // The clipboard write completes in the browser process, not on the page's clock.
      await p.page.waitForSelector('#toast-container .toast');
      assert.equal((await p.toasts()).length, 1);
      await p.answer('get_viewer_sessions', { value: [] });
      await p.tick(1200);
      await p.answer('get_viewer_sessions', { value: [session(HOST_A)] });
      await p.tick(1200);
      assert.equal(await p.page.locator('.row-detail').count(), 0);
    }));

  test('open remote and disconnect send their commands; open is enabled only when connected', () =>
    withPage(
      {
        answers: {
          ...twoHosts(),
          get_viewer_sessions: { value: [session(HOST_A), session(HOST_B, 'reconnecting')] },
          open_remote_window_for_host: { value: null },
          disconnect_viewer_host: { value: [] },
        },
      },
      async (p) => {
        await p.tick(1200);
        const rows = p.page.locator('.session-row');
        assert.equal(await rows.nth(1).locator('[data-action="open"]').isDisabled(), true);
        await rows.nth(0).locator('[data-action="open"]').click();
        await rows.nth(0).locator('[data-action="disconnect"]').click();
        await p.tick(0);
        assert.deepEqual((await p.calls('open_remote_window_for_host'))[0].args, { hostNodeId: HOST_A });
        assert.deepEqual((await p.calls('disconnect_viewer_host'))[0].args, { hostNodeId: HOST_A });
        assert.equal(await p.hidden('#confirm-modal'), true);
      },
    ));

  test('open remote that fails shows the reason in a warning toast', () =>
    withPage(
      {
        answers: {
          ...twoHosts(),
          get_viewer_sessions: { value: [session(HOST_A)] },
          open_remote_window_for_host: { error: '远程访问窗口打开失败: the window system did not show the window' },
        },
      },
      async (p) => {
        await p.tick(1200);
        await p.page.locator('.session-row [data-action="open"]').click();
        await p.page.waitForSelector('#toast-container .toast.toast-warning');
        assert.deepEqual(await p.toasts(), ['远程访问窗口打开失败: the window system did not show the window']);
      },
    ));

  const quick = [
    { name: 'without quickConnectAvailable', available: false, sends: 0, toast: '此历史记录需要重新粘贴连接码连接一次，之后即可使用快速连接。', label: '重新粘贴' },
    { name: 'with quickConnectAvailable', available: true, sends: 1, toast: null, label: '连接' },
  ];
  for (const c of quick) {
    test(`quick connect ${c.name}`, () =>
      withPage(
        {
          answers: mainAnswers({
            get_viewer_preferences: { value: prefs([recent(HOST_B, { quickConnectAvailable: c.available })]) },
            connect_recent_viewer: { hold: true },
          }),
        },
        async (p) => {
          const button = p.page.locator('.recent-row [data-action="quick"]');
          assert.equal((await button.textContent()).trim(), c.label);
          await button.click();
          assert.equal(await p.count('connect_recent_viewer'), c.sends);
          if (c.toast) {
            assert.deepEqual(await p.toasts(), [c.toast]);
            assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pairing-code');
            return;
          }
          // while it runs: the row button is loading, the main connect button disabled
          assert.equal((await button.textContent()).trim(), '正在连接');
          assert.equal(await button.getAttribute('aria-busy'), 'true');
          assert.equal(await p.page.isDisabled('#connect-btn'), true);
          await p.tick(1200);
          assert.equal((await p.page.locator('.recent-row [data-action="quick"]').textContent()).trim(), '正在连接');
          await p.release('connect_recent_viewer', { error: '快速连接凭据无法解密' });
          assert.equal(await p.hidden('#error-modal'), false);
          assert.equal(await phaseOf(p), 'error');
          assert.equal(await p.page.isDisabled('#connect-btn'), false);
          assert.equal((await p.page.locator('.recent-row [data-action="quick"]').textContent()).trim(), '连接');
        },
      ));
  }

  test('empty list shows the empty state and disables the clear button', () =>
    withPage({ answers: mainAnswers() }, async (p) => {
      assert.equal(await p.page.locator('#connection-list .empty-state').count(), 1);
      assert.equal(await p.page.isDisabled('#clear-recent-btn'), true);
      assert.equal(await p.text('#online-badge'), '0 个在线');
    }));
});

describe('dialogs', () => {
  const withRecent = (extra = {}) =>
    mainAnswers({ get_viewer_preferences: { value: prefs([recent(HOST_B, { displayName: '病理科' })]) }, ...extra });

  const renames = [
    { name: 'blanks', typed: ' \u3000 ', message: '连接名称不能为空。', sent: null, open: true },
    { name: 'trimmed name', typed: '  新名称 ', message: null, sent: '新名称', open: false },
    { name: 'rejected', typed: 'x', reject: '设备名称长度必须为 1~64 个字符', message: '重命名失败：设备名称长度必须为 1~64 个字符', sent: 'x', open: true },
  ];
  for (const c of renames) {
    test(`rename: ${c.name}`, () =>
      withPage(
        {
          answers: withRecent({
            rename_recent_connection: c.reject ? { error: c.reject } : { value: prefs([recent(HOST_B, { displayName: '新名称' })]) },
          }),
        },
        async (p) => {
          await p.page.click('.recent-row [data-action="menu"]');
          await p.page.click('.recent-row [data-action="rename"]');
          assert.equal(await p.page.inputValue('#rename-input'), '病理科');
          assert.equal(await p.page.evaluate(() => document.activeElement.id), 'rename-input');
          await p.page.fill('#rename-input', c.typed);
          await p.page.press('#rename-input', 'Enter');
          const calls = await p.calls('rename_recent_connection');
          assert.deepEqual(calls.map((x) => x.args.displayName), c.sent === null ? [] : [c.sent]);
          assert.equal(await p.hidden('#rename-modal'), !c.open);
          if (c.message) assert.equal(await p.text('#rename-modal-message'), c.message);
          else assert.deepEqual(await p.toasts(), ['设备名称已更新。']);
        },
      ));
  }

  const confirms = [
    {
      name: 'delete a record',
      open: async (p) => {
        await p.page.click('.recent-row [data-action="menu"]');
        await p.page.click('.recent-row [data-action="delete"]');
      },
      title: '删除连接记录',
      message: '确定删除“病理科”的连接记录吗？',
      label: '删除',
      command: 'remove_recent_connection',
      args: { hostNodeId: HOST_B },
      result: '设备记录已删除。',
    },
    {
      name: 'clear the history',
      open: (p) => p.page.click('#clear-recent-btn'),
      title: '清空最近连接',
      message: '确定清空全部最近连接记录吗？',
      label: '清空',
      command: 'clear_recent_connections',
      args: {},
      result: '最近连接记录已清空。',
    },
  ];
  for (const c of confirms) {
    test(`confirmation: ${c.name}; cancel, Escape and backdrop do nothing, confirm runs`, () =>
      withPage({ answers: withRecent({ [c.command]: { value: prefs() } }) }, async (p) => {
        for (const dismiss of ['cancel', 'escape', 'backdrop']) {
          await c.open(p);
          assert.equal(await p.text('#confirm-modal-title'), c.title);
          assert.equal(await p.text('#confirm-modal-message'), c.message);
          assert.equal(await p.text('#confirm-modal-confirm'), c.label);
          assert.equal(await p.page.evaluate(() => document.activeElement.id), 'confirm-modal-cancel');
          if (dismiss === 'cancel') await p.page.click('#confirm-modal-cancel');
          if (dismiss === 'escape') await p.page.keyboard.press('Escape');
          if (dismiss === 'backdrop') await p.page.mouse.click(5, 700);
          assert.equal(await p.hidden('#confirm-modal'), true, dismiss);
        }
        assert.equal(await p.count(c.command), 0);
        await c.open(p);
        await p.page.click('#confirm-modal-confirm');
        assert.deepEqual((await p.calls(c.command))[0].args, c.args);
        assert.equal(await p.text('#diagnostic-result'), c.result);
        assert.equal(await p.page.locator('.recent-row').count(), 0);
      }));
  }

  test('a failing confirmed action shows the action-failure toast', () =>
    withPage({ answers: withRecent({ clear_recent_connections: { error: '保存配置失败' } }) }, async (p) => {
      await p.page.click('#clear-recent-btn');
      await p.page.click('#confirm-modal-confirm');
      assert.deepEqual(await p.toasts(), ['操作失败：保存配置失败']);
    }));

  test('error dialog: retry focuses the code; Escape closes', () =>
    withPage({ answers: mainAnswers({ connect_viewer: { error: 'x' } }) }, async (p) => {
      await p.page.fill('#pairing-code', CODE);
      await p.page.click('#connect-btn');
      await p.page.click('#error-modal-retry');
      assert.equal(await p.hidden('#error-modal'), true);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pairing-code');
      await p.page.click('#connect-btn');
      assert.equal(await p.hidden('#error-modal'), false);
      await p.page.keyboard.press('Escape');
      assert.equal(await p.hidden('#error-modal'), true);
    }));
});

describe('per-host checks', () => {
  const checks = (gateway) => [
    { name: 'Viewer 会话', status: 'ok', detail: '已建立远程会话' },
    { name: '本地代理', status: 'ok', detail: 'http://127.0.0.1:8088' },
    { name: '远程主机', status: 'ok', detail: '主机标识 a3f1c29e...d5e6f7' },
    { name: '传输路径', status: 'ok', detail: 'P2P 直连 (192.168.1.42:41641)' },
    { name: '远程网关', status: gateway, detail: '访问凭据有效，远程显微镜响应正常' },
  ];
  const cases = [
    { item: 'check', answer: { value: session(HOST_A) }, result: '检查通过：连接信息有效，远程服务可以正常响应。', toast: '检查通过：远程服务响应正常。', rows: [] },
    { item: 'check', answer: { error: '健康检查失败: 502' }, result: '检查失败：健康检查失败: 502', toast: '连接检查失败，请查看诊断弹窗。', rows: [] },
    { item: 'diagnose', answer: { value: checks('ok') }, result: '诊断完成：当前连接链路正常。', toast: '一键诊断完成，连接链路正常。', rows: ['通过', '通过', '通过', '通过', '通过'] },
    { item: 'diagnose', answer: { value: checks('fail') }, result: '诊断完成：请根据失败或待确认项目处理连接问题。', toast: '一键诊断完成，请查看诊断弹窗。', rows: ['通过', '通过', '通过', '通过', '失败'] },
    { item: 'diagnose', answer: { value: [{ name: '传输路径', status: 'warn', detail: '等待' }] }, result: '诊断完成：请根据失败或待确认项目处理连接问题。', toast: '一键诊断完成，请查看诊断弹窗。', rows: ['待确认'] },
    { item: 'diagnose', answer: { error: '该主机当前没有活动连接' }, result: '诊断失败：该主机当前没有活动连接', toast: '一键诊断失败，请查看诊断弹窗。', rows: [] },
  ];
  for (const c of cases) {
    const command = c.item === 'check' ? 'check_viewer_connection' : 'run_viewer_diagnostics';
    test(`${c.item}: ${c.result}`, () =>
      withPage(
        {
          answers: mainAnswers({
            get_viewer_sessions: { value: [session(HOST_A)] },
            get_viewer_preferences: { value: prefs([recent(HOST_A, { displayName: '细胞实验室' })]) },
            [command]: { hold: true },
          }),
        },
        async (p) => {
          await p.tick(1200);
          await p.page.click('.session-row [data-action="menu"]');
          await p.page.click(`.session-row [data-action="${c.item}"]`);
          assert.equal(await p.page.locator('.row-menu:visible').count(), 0);
          assert.equal(await p.hidden('#diagnostic-modal'), false);
          assert.equal(await p.text('#diagnostic-modal-title'), '细胞实验室 · 连接诊断');
          assert.equal(await p.text('#diagnostic-modal-message'), '远程主机：' + HOST_A);
          assert.match(await p.text('#diagnostic-modal-result'), /^正在检查/);
          await p.release(command, c.answer);
          assert.deepEqual((await p.calls(command))[0].args, { hostNodeId: HOST_A });
          assert.equal(await p.text('#diagnostic-modal-result'), c.result);
          assert.deepEqual(await p.toasts(), [c.toast]);
          assert.deepEqual(await p.page.$$eval('.check-row .check-status', (n) => n.map((x) => x.textContent)), c.rows);
          await p.page.keyboard.press('Escape');
          assert.equal(await p.hidden('#diagnostic-modal'), true);
        },
      ));
  }
});

describe('markup', () => {
  // Texts from the application and the host that look like markup: shown as typed, never parsed.
  const MARKUP = [
    '<img src=x onerror="window.__ran=1">',
    '&amp; "quoted" \'single\'',
    '</span><b>bold</b>',
  ];
  for (const text of MARKUP) {
    test(`shown as text in rows, details and checks: ${text}`, () =>
      withPage(
        {
          answers: mainAnswers({
            get_viewer_sessions: { value: [session(HOST_A, 'connected', { transportDetail: text, error: text, proxyUrl: 'http://127.0.0.1:8088/' + text })] },
            get_viewer_preferences: { value: prefs([recent(HOST_A, { displayName: text }), recent(HOST_B, { displayName: text, lastTransportKind: text })]) },
            run_viewer_diagnostics: { value: [{ name: text, status: 'warn', detail: text }] },
          }),
        },
        async (p) => {
          await p.tick(1200);
          await p.page.click('.session-row .row-name');
          assert.deepEqual(await p.page.$$eval('.row-name', (n) => n.map((x) => x.textContent)), [text, text]);
          const details = await p.page.$$eval('.row-detail .detail-value', (n) => n.map((x) => x.textContent));
          assert.ok(details.includes(text) && details.includes('http://127.0.0.1:8088/' + text), details.join(' | '));
          const sub = await p.page.$eval('.recent-row .row-sub', (n) => [n.textContent, n.title]);
          assert.ok(sub[0].endsWith(' · ' + text) && sub[1] === sub[0], sub.join(' | '));
          await p.page.click('.session-row [data-action="menu"]');
          await p.page.click('.session-row [data-action="diagnose"]');
          assert.deepEqual(await p.page.$$eval('.check-row', (n) => n.map((x) => [x.querySelector('.check-name').textContent, x.querySelector('.check-detail').textContent])), [[text, text]]);
          assert.equal(await p.page.locator('#connection-list img, #connection-list b, .check-list img, .check-list b').count(), 0);
          assert.equal(await p.page.evaluate(() => window.__ran), undefined);
        },
      ));
  }

  test('html template: fragments and icons nest unescaped, text escaped once, setHtml refuses plain strings', () =>
    withPage({ answers: mainAnswers() }, async (p) => {
      const out = await p.page.evaluate(() => {
        const { html, trusted, setHtml, ICONS } = window.OrvikUI;
        const inner = html`<i>${'<a&b>'}</i>`;
        const node = document.createElement('div');
        setHtml(node, html`<p title="${'"x"'}">${inner}${[html`<u>1</u>`, '<2>']}${trusted('<s></s>')}${ICONS.check}</p>`);
        let refused = false;
        try {
          setHtml(node, '<p>plain</p>');
        } catch (_) {
          refused = true;
        }
        const p = node.querySelector('p');
        return { title: p.title, italic: p.querySelector('i').textContent, text: p.textContent, tags: [...p.children].map((c) => c.tagName.toLowerCase()), refused };
      });
      assert.deepEqual(out, { title: '"x"', italic: '<a&b>', text: '<a&b>1<2>', tags: ['i', 'u', 's', 'svg'], refused: true });
    }));
});

describe('settings and diagnostics tools', () => {
  const saves = [
    { name: 'port accepted', port: '9000', answer: { value: prefs([], { defaultPort: 9000 }) }, result: '首选端口已保存，重新连接后生效（被占用时自动顺延）。', value: '9000' },
    { name: 'port refused by the application', port: '80', answer: { error: '默认端口必须在 1024~65535 之间' }, result: '保存设置失败：默认端口必须在 1024~65535 之间', value: '80' },
  ];
  for (const c of saves) {
    test(`settings: ${c.name}`, () =>
      withPage({ answers: mainAnswers({ save_viewer_preferences: c.answer }) }, async (p) => {
        await p.page.click('#settings-panel summary');
        await p.page.fill('#port-input', c.port);
        await p.page.press('#port-input', 'Tab');
        assert.deepEqual((await p.calls('save_viewer_preferences'))[0].args, {
          defaultPort: Number(c.port),
          autoOpenRemote: true,
          ipv4Only: false,
        });
        assert.equal(await p.text('#diagnostic-result'), c.result);
        await p.tick(1200 * 2);
        assert.equal(await p.text('#diagnostic-result'), c.result);
        assert.equal(await p.page.inputValue('#port-input'), c.value);
      }));
  }

  test('network mode toggle relabels at once and saves ipv4Only', () =>
    withPage({ answers: mainAnswers({ save_viewer_preferences: { hold: true } }) }, async (p) => {
      await p.page.click('#settings-panel summary');
      await p.page.click('#toggle-ipv4');
      assert.equal((await p.text('#toggle-ipv4')).trim(), '优先 IPv4');
      assert.equal(await p.page.getAttribute('#toggle-ipv4', 'aria-pressed'), 'true');
      assert.deepEqual((await p.calls('save_viewer_preferences'))[0].args, { defaultPort: 8088, autoOpenRemote: true, ipv4Only: true });
      await p.release('save_viewer_preferences', { value: prefs([], { ipv4Only: true }) });
      assert.equal(await p.text('#diagnostic-result'), '网络模式已保存，重新连接后生效。');
      assert.match(await p.page.getAttribute('#toggle-ipv4', 'class'), /active/);
    }));

  test('preferences-changed event reloads the preferences', () =>
    withPage({ answers: mainAnswers() }, async (p) => {
      await p.answer('get_viewer_preferences', { value: prefs([recent(HOST_B)], { defaultPort: 9200, ipv4Only: true }) });
      await p.emit('viewer-preferences-changed', null);
      assert.equal(await p.page.inputValue('#port-input'), '9200');
      assert.equal((await p.text('#toggle-ipv4')).trim(), '优先 IPv4');
      assert.equal(await p.page.locator('.recent-row').count(), 1);
    }));

  const tools = [
    { button: '#export-diagnostics-btn', command: 'export_viewer_diagnostics', answer: { value: '/data/orvik-viewer-diagnostics-1765790000.txt' }, result: '诊断文件已导出。', path: '保存位置：/data/orvik-viewer-diagnostics-1765790000.txt' },
    { button: '#export-diagnostics-btn', command: 'export_viewer_diagnostics', answer: { error: '无法写入诊断文件' }, result: '导出诊断文件失败：无法写入诊断文件', path: '尚未导出文件。' },
    { button: '#copy-diagnostics-btn', command: 'get_viewer_diagnostics', answer: { value: 'Orvik Viewer 0.1.8 report' }, result: '诊断信息已复制，可直接发给技术支持。', path: '尚未导出文件。', clipboard: 'Orvik Viewer 0.1.8 report' },
    { button: '#copy-diagnostics-btn', command: 'get_viewer_diagnostics', answer: { error: 'boom' }, result: '复制诊断信息失败：boom', path: '尚未导出文件。' },
  ];
  for (const c of tools) {
    test(`diagnostics tool ${c.command}: ${c.result}`, () =>
      withPage(
        { answers: mainAnswers({ [c.command]: c.answer }), permissions: ['clipboard-read', 'clipboard-write'] },
        async (p) => {
          await p.page.click('#settings-panel summary');
          await p.page.click(c.button);
          await p.page.locator('#diagnostic-result:not(:empty)').waitFor();
          assert.equal(await p.text('#diagnostic-result'), c.result);
          assert.equal(await p.text('#diagnostic-path'), c.path);
          if (c.clipboard) assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), c.clipboard);
        },
      ));
  }
});

describe('getting a code in', () => {
  const files = [
    { name: 'invitation text with a code', file: { name: 'code.txt', mimeType: 'text/plain', buffer: Buffer.from('连接码：' + CODE + ' 有效期 10 分钟') }, toast: '连接码已导入，可以开始连接。', value: CODE },
    { name: 'an image', file: { name: 'code.png', mimeType: 'image/png', buffer: Buffer.from([137, 80, 78, 71]) }, toast: '导入失败：Error: 图片导入已取消，请改用连接文件或剪贴板粘贴', value: '' },
    { name: 'text without a code', file: { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') }, toast: '导入失败：Error: 文件中没有找到以 OV1. 开头的连接码', value: '' },
  ];
  for (const c of files) {
    test(`import file: ${c.name}`, () =>
      withPage({ answers: mainAnswers() }, async (p) => {
        const chooser = p.page.waitForEvent('filechooser');
        await p.page.click('#import-btn');
        await (await chooser).setFiles(c.file);
        await p.tick(0);
        // Reading the file completes in the browser process, not on the page's clock.
        await p.page.waitForSelector('#toast-container .toast');
        assert.deepEqual(await p.toasts(), [c.toast]);
        assert.equal(await p.page.inputValue('#pairing-code'), c.value);
        assert.equal(await p.page.inputValue('#import-input'), '');
      }));
  }

  test('dropping a file onto the text area imports it; dragging shows the dragging style', () =>
    withPage({ answers: mainAnswers() }, async (p) => {
      const transfer = await p.page.evaluateHandle((code) => {
        const dt = new DataTransfer();
        dt.items.add(new File([code + '\n'], 'code.txt', { type: 'text/plain' }));
        return dt;
      }, CODE);
      await p.page.dispatchEvent('#pairing-code', 'dragover', { dataTransfer: transfer });
      assert.match(await p.page.getAttribute('#pairing-code', 'class'), /dragging/);
      await p.page.dispatchEvent('#pairing-code', 'drop', { dataTransfer: transfer });
      await p.tick(0);
      await p.page.waitForSelector('#toast-container .toast');
      assert.doesNotMatch(await p.page.getAttribute('#pairing-code', 'class'), /dragging/);
      assert.equal(await p.page.inputValue('#pairing-code'), CODE);
    }));

  test('paste reads the clipboard and keeps only the code', () =>
    withPage({ answers: mainAnswers(), permissions: ['clipboard-read', 'clipboard-write'] }, async (p) => {
      await p.page.evaluate((t) => navigator.clipboard.writeText(t), '请连接 ' + CODE + ' 谢谢');
      await p.page.click('#paste-btn');
      await p.page.waitForSelector('#toast-container .toast');
      assert.equal(await p.page.inputValue('#pairing-code'), CODE);
      assert.deepEqual(await p.toasts(), ['已从剪贴板读取连接码，可以开始连接。']);
    }));
});

describe('invitation link events', () => {
  test('start shows the loading button; error shows the dialog and keeps the record', () =>
    withPage({ answers: mainAnswers() }, async (p) => {
      await p.emit('viewer-deep-link-start', null);
      assert.equal((await p.text('#connect-btn')).trim(), '正在连接');
      await p.tick(1200);
      // an idle poll ends the loading state: the link's connect is not a page connect
      await p.emit('viewer-deep-link-start', null);
      await p.emit('viewer-deep-link-error', '邀请链接无效');
      assert.equal(await p.hidden('#error-modal'), false);
      assert.equal(await phaseOf(p), 'error');
      assert.equal((await p.text('#connect-btn')).trim(), '连接');
      await p.tick(1200);
      assert.equal(await phaseOf(p), 'error');
    }));
});

describe('motion', () => {
  const modes = [
    { reducedMotion: 'reduce', fast: true },
    { reducedMotion: 'no-preference', fast: false },
  ];
  for (const c of modes) {
    test(`prefers-reduced-motion ${c.reducedMotion}`, () =>
      withPage({ answers: mainAnswers(), reducedMotion: c.reducedMotion }, async (p) => {
        await p.page.click('#connect-btn');
        const seconds = await p.page.$eval('.toast', (t) => parseFloat(getComputedStyle(t).transitionDuration));
        assert.equal(seconds < 0.01, c.fast);
      }));
  }
});

describe('title bar', () => {
  for (const [button, command] of [
    ['#btn-minimize', 'minimize_window'],
    ['#btn-maximize', 'toggle_maximize_window'],
    ['#btn-close', 'close_window'],
  ]) {
    test(`${button} sends ${command}`, () =>
      withPage({ answers: mainAnswers() }, async (p) => {
        await p.page.click(button);
        assert.equal(await p.count(command), 1);
        assert.equal(await p.page.getAttribute('.titlebar', 'data-drag-region'), '');
        assert.equal(await p.text('#app-version'), 'v0.1.8');
      }));
  }
});
