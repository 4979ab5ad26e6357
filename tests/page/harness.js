// Shared fixture of the page tests: serves the real src/ files on 127.0.0.1,
// drives Debian's Chromium through playwright-core and replaces the shell's
// page interface (window.__HOST__) with a scripted stand-in that records
// every call.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SRC = path.resolve(__dirname, '..', '..', 'src');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};
// A 1 x 1 PNG for the image addresses that tests put into manifests.
const PIXEL = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64'
);

function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(decodeURIComponent(url.pathname));
    if (url.pathname.startsWith('/img/')) {
      res.writeHead(200, { 'content-type': 'image/png' });
      res.end(PIXEL);
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).slice(1);
    const file = path.resolve(SRC, rel);
    if (!file.startsWith(SRC + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, requests, origin: `http://127.0.0.1:${server.address().port}` });
    });
  });
}

function launchBrowser() {
  // launch() gives every browser a fresh temporary profile directory.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before main.js. `plan.answers` maps a command (or
// "window.hide", "openUrl", ...) to a list of behaviours used in turn, the
// last one repeating: {ok: value}, {err: text} or {hold: true}, which stays
// pending until the test calls __host.settle(name, behaviour).
function installHostStandIn(plan) {
  const calls = [];
  const shown = [];
  const handlers = {};
  const held = {};
  const answers = {};
  for (const [name, list] of Object.entries(plan.answers)) answers[name] = list.slice();
  let nextId = 1;

  function answer(name, record) {
    const list = answers[name];
    if (!list || list.length === 0) return Promise.reject('stand-in: no answer for ' + name);
    const behaviour = list.length > 1 ? list.shift() : list[0];
    if (behaviour.hold) {
      return new Promise((resolve, reject) => {
        (held[name] = held[name] || []).push({ resolve, reject, record });
      });
    }
    if ('err' in behaviour) return Promise.reject(behaviour.err);
    return Promise.resolve(JSON.parse(JSON.stringify(behaviour.ok === undefined ? null : behaviour.ok)));
  }

  function windowOp(op) {
    return () => {
      calls.push({ kind: 'window', op });
      return answer('window.' + op);
    };
  }

  const appWindow = {
    label: 'main',
    hide: windowOp('hide'),
    minimize: windowOp('minimize'),
    close: windowOp('close'),
    show: windowOp('show'),
    setFocus: windowOp('setFocus'),
    isVisible: windowOp('isVisible'),
  };

  window.__HOST__ = {
    core: {
      invoke(cmd, args) {
        const record = { kind: 'invoke', cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), argc: arguments.length };
        calls.push(record);
        return answer(cmd, record);
      },
    },
    event: {
      listen(name, handler) {
        calls.push({ kind: 'listen', name });
        const id = nextId++;
        (handlers[name] = handlers[name] || []).push({ id, handler });
        return Promise.resolve(() => window.__HOST__.event.unlisten(name, id));
      },
      unlisten(name, id) {
        handlers[name] = (handlers[name] || []).filter((h) => h.id !== id);
        return Promise.resolve();
      },
    },
    window: {
      getCurrentWindow() {
        calls.push({ kind: 'getCurrentWindow' });
        if (plan.windowFails) throw new Error('no window');
        return appWindow;
      },
      // The page's word that its first screen is on screen, kept apart from
      // its calls with what the page's pictures were at that moment.
      pageShown() {
        shown.push({
          images: Array.from(document.images, (img) => ({
            src: img.getAttribute('src'),
            decoded: img.complete && img.naturalWidth > 0,
          })),
        });
        return Promise.resolve(null);
      },
    },
    opener: {
      openUrl(url) {
        calls.push({ kind: 'openUrl', url });
        return answer('openUrl');
      },
    },
  };

  // Alerts stay real (and modal); this only notes what the button showed at
  // the moment the alert came up.
  const realAlert = window.alert.bind(window);
  window.alert = (message) => {
    const label = document.getElementById('btn-text');
    calls.push({ kind: 'alert', message: String(message), labelAtAlert: label && label.textContent });
    return realAlert(message);
  };

  window.__host = {
    calls,
    shown,
    emit(name, payload) {
      for (const { id, handler } of handlers[name] || []) handler({ event: name, id, payload });
    },
    settle(name, behaviour) {
      const pending = (held[name] || []).shift();
      if (!pending) throw new Error('nothing held for ' + name);
      if ('err' in behaviour) pending.reject(behaviour.err);
      else pending.resolve(behaviour.ok === undefined ? null : behaviour.ok);
    },
    setAnswers(name, list) {
      answers[name] = list.slice();
    },
  };
}

const DEFAULT_CONFIG = { language: 'en', close_behavior: 'MinimizeToTray', launch_at_startup: false };

function manifest(overrides = {}) {
  return {
    game_name: 'Pellmora',
    game_exe: 'pellmora.exe',
    latest_version: '1.0.0',
    game_zip: 'https://example.invalid/game.zip',
    checksum: 'sha256:' + '0'.repeat(64),
    server_status: null,
    maintenance_message: null,
    backgrounds: [],
    sidebar_links: null,
    news: [],
    languages: ['en', 'vi', 'jp', 'zh'],
    ...overrides,
  };
}

function defaultAnswers() {
  return {
    get_config: [{ ok: DEFAULT_CONFIG }],
    get_local_version: [{ ok: '1.0.0' }],
    get_manifest: [{ ok: manifest() }],
    save_config: [{ ok: null }],
    start_download: [{ ok: null }],
    launch_game: [{ ok: null }],
    'window.hide': [{ ok: null }],
    'window.minimize': [{ ok: null }],
    'window.close': [{ ok: null }],
    openUrl: [{ ok: null }],
  };
}

// Opens the page in a fresh context. options.answers overrides single
// behaviours of defaultAnswers(); options.clock installs paused fake timers
// before the page loads, so time moves only through page.clock;
// options.route(page) may route requests of its own first.
async function openPage(env, options = {}) {
  const context = await env.browser.newContext({ viewport: { width: 1024, height: 640 } });
  const page = await context.newPage();
  const log = { console: [], dialogs: [], errors: [] };
  page.on('console', (msg) => log.console.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (err) => log.errors.push(String(err)));
  page.on('dialog', (dialog) => {
    log.dialogs.push(dialog.message());
    dialog.accept().catch(() => {});
  });
  // Nothing but the local server is ever reached.
  await page.route('**/*', (route) => {
    if (route.request().url().startsWith(env.origin + '/')) return route.continue();
    return route.abort();
  });
  const plan = {
    answers: { ...defaultAnswers(), ...(options.answers || {}) },
    windowFails: !!options.windowFails,
  };
  await page.addInitScript(installHostStandIn, plan);
  // A test's own handling of some requests, before the page asks for anything.
  if (options.route) await options.route(page);
  if (options.clock) {
    await page.clock.install({ time: 1_000_000 });
    await page.clock.pauseAt(1_001_000);
  }
  // A page whose pictures are held back never fires its load event.
  await page.goto(env.origin + '/index.html', { waitUntil: options.route ? 'domcontentloaded' : 'load' });
  if (options.waitForStart !== false) await waitForStart(page);
  return { page, context, log };
}

// Start-up has run to its end once the five subscriptions are made.
async function waitForStart(page) {
  await page.waitForFunction(() => window.__host && window.__host.calls.filter((c) => c.kind === 'listen').length >= 5);
}

async function calls(page, kind, name) {
  return page.evaluate(
    ([k, n]) => window.__host.calls.filter((c) => c.kind === k && (n === undefined || c.cmd === n || c.op === n)),
    [kind, name]
  );
}

async function ui(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const overlay = $('loading-overlay');
    return {
      label: $('btn-text').textContent,
      disabled: $('action-btn').disabled,
      progressShown: getComputedStyle($('progress-info')).display !== 'none',
      progressText: $('progress-text').textContent,
      percent: $('progress-percent').textContent,
      banner: getComputedStyle($('offline-banner')).display !== 'none',
      overlayHidden: overlay.classList.contains('hidden'),
      overlayDisplayed: getComputedStyle(overlay).display !== 'none',
    };
  });
}

function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__host.emit(n, p), [name, payload]);
}

// One server and one browser per test file.
async function setup() {
  const { server, origin, requests } = await startServer();
  const browser = await launchBrowser();
  return {
    server,
    origin,
    requests,
    browser,
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Opens the browser once for a test file and gives each test a fresh page.
function useBrowser() {
  const { before, after } = require('node:test');
  const session = { env: null };
  before(async () => {
    session.env = await setup();
  });
  after(async () => {
    await session.env.close();
  });
  session.withPage = async (options, body) => {
    const opened = await openPage(session.env, options);
    try {
      await body(opened);
    } finally {
      await opened.context.close();
    }
  };
  return session;
}

module.exports = { setup, openPage, useBrowser, waitForStart, calls, ui, emit, manifest, DEFAULT_CONFIG, SRC };
