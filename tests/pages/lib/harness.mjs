// Opens the page files in Debian's Chromium with the scripted shell and a fake clock.
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';
import { installShell } from './shell.mjs';

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--headless',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export const MAIN_SIZE = { width: 1120, height: 740 };
export const MAIN_MIN = { width: 900, height: 620 };
export const REMOTE_SIZE = { width: 1440, height: 960 };
export const REMOTE_MIN = { width: 1024, height: 720 };

export async function launch() {
  const browser = await chromium.launch({
    executablePath: process.env.ORVIK_CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
  });
  const server = await startServer();
  return {
    browser,
    server,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Opens `file` with the given answers. The fake clock starts at a fixed time and only moves when a test
// advances it, so polls and toasts are driven, never waited for.
export async function openPage(env, file, options = {}) {
  const context = await env.browser.newContext({
    viewport: options.viewport || (file.startsWith('remote') ? REMOTE_SIZE : MAIN_SIZE),
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
    deviceScaleFactor: options.scale || 1,
    reducedMotion: options.reducedMotion || 'no-preference',
    permissions: options.permissions || [],
  });
  // Generous: CI runs these beside heavy native tests on two cores; the clock is fake, so nothing waits on it.
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  // Installed time flows until paused; the pause lies far enough ahead for a loaded machine. No page
  // timer exists yet, so none fires on the way.
  const start = new Date('2026-12-15T09:30:00Z').getTime();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 10 * 60 * 1000);
  await page.addInitScript(installShell, {
    answers: options.answers || {},
    noShell: !!options.noShell,
    failListen: options.failListen || null,
  });
  await page.goto(`${env.server.origin}/${file}${options.query ? '?' + options.query : ''}`);
  await settle(page);

  const api = {
    page,
    errors,
    calls: (command) =>
      page.evaluate((c) => window.__shell.calls.filter((x) => !c || x.command === c), command || null),
    count: (command) => page.evaluate((c) => window.__shell.count(c), command),
    answer: (command, entry) => page.evaluate(([c, e]) => window.__shell.setAnswer(c, e), [command, entry]),
    emit: async (event, payload) => {
      await page.evaluate(([e, p]) => window.__shell.emit(e, p), [event, payload ?? null]);
      await settle(page);
    },
    release: async (command, entry) => {
      await page.evaluate(([c, e]) => window.__shell.release(c, e), [command, entry]);
      await settle(page);
    },
    tick: async (ms) => {
      await page.clock.runFor(ms);
      await settle(page);
    },
    toasts: () => page.$$eval('#toast-container .toast', (nodes) => nodes.map((n) => n.textContent)),
    text: (selector) => page.textContent(selector),
    hidden: (selector) => page.$eval(selector, (n) => n.hidden),
    close: () => context.close(),
  };
  return api;
}

// Lets resolved bridge answers run through their await chains: every evaluate is a new task, so the
// microtasks queued by the previous one have finished by the time it runs.
export async function settle(page) {
  for (let i = 0; i < 3; i += 1) await page.evaluate(() => 0);
}
