// Start-up, game status, the main button, download progress and the loading
// overlay, against a scripted stand-in for the shell.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const session = h.useBrowser();
const withPage = session.withPage;

const invokes = (page) => h.calls(page, 'invoke');

test('start-up asks the native side in order, with the exact arguments', async () => {
  await withPage({}, async ({ page, log }) => {
    const order = await page.evaluate(() =>
      window.__host.calls.map((c) => (c.kind === 'invoke' ? c.cmd : c.kind === 'listen' ? 'listen:' + c.name : c.kind))
    );
    assert.deepEqual(order, [
      'getCurrentWindow',
      'get_config',
      'get_local_version',
      'get_manifest',
      'listen:download-progress',
      'listen:download-complete',
      'listen:download-error',
      'listen:manifest-updated',
      'listen:change-language',
    ]);
    const calls = await invokes(page);
    // commands without arguments get no argument object at all
    assert.deepEqual(calls.map((c) => [c.cmd, c.argc, c.args]), [
      ['get_config', 1, null],
      ['get_local_version', 1, null],
      ['get_manifest', 2, { forceRefresh: false }],
    ]);
    const texts = log.console.map((m) => m.text);
    assert.ok(texts.some((t) => t.startsWith('Window controls binding...')));
    assert.ok(texts.includes('Window controls bound successfully'));
    assert.deepEqual(log.errors, []);
  });
});

test('the first manifest answer or refusal sets the status shown on the main button', async (t) => {
  const offline = 'Offline and no cached manifest';
  const cases = [
    { name: 'not installed, even against "0.0.0"', local: [{ ok: '0.0.0' }], latest: '0.0.0', label: 'Download', disabled: false },
    { name: 'installed version refused at start', local: [{ err: 'boom' }], latest: '1.0.0', label: 'Download', disabled: false },
    { name: 'versions compared as exact texts', local: [{ ok: '1.0' }], latest: '1.0.0', label: 'Update', disabled: false },
    { name: 'no trimming', local: [{ ok: '1.0.0 ' }], latest: '1.0.0', label: 'Update', disabled: false },
    { name: 'same version', local: [{ ok: '1.0.0' }], latest: '1.0.0', label: 'Play', disabled: false },
    { name: 'offline without cache', manifest: [{ err: offline }], label: 'Offline', disabled: true, banner: true },
    { name: 'offline, translated', config: { language: 'vi' }, manifest: [{ err: offline }], label: 'Không có mạng', disabled: true, banner: true },
    { name: 'lower-case offline is an error', manifest: [{ err: 'network offline' }], label: 'Error', disabled: true, consoleError: true },
    { name: 'any other refusal', manifest: [{ err: 'HTTP 500' }], label: 'Error', disabled: true, consoleError: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const answers = {
        get_manifest: c.manifest || [{ ok: h.manifest({ latest_version: c.latest }) }],
      };
      if (c.local) answers.get_local_version = c.local;
      if (c.config) answers.get_config = [{ ok: { ...h.DEFAULT_CONFIG, ...c.config } }];
      await withPage({ answers }, async ({ page, log }) => {
        await page.waitForFunction(() => document.getElementById('loading-overlay').classList.contains('hidden'));
        const state = await h.ui(page);
        assert.equal(state.label, c.label);
        assert.equal(state.disabled, c.disabled);
        assert.equal(state.banner, !!c.banner);
        assert.equal(state.progressShown, false);
        const errors = log.console.filter((m) => m.type === 'error');
        assert.equal(errors.length > 0, !!c.consoleError);
        assert.deepEqual(log.dialogs, []);
      });
    });
  }
});

test('loading overlay: frames every 2000 ms, fades on the first answer, gone 500 ms later, never back', async () => {
  await withPage({ clock: true, answers: { get_manifest: [{ hold: true }, { ok: h.manifest() }] } }, async ({ page }) => {
    const src = () => page.evaluate(() => document.getElementById('loading-img').getAttribute('src'));
    const topAt = (x, y) => page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('[id]').id, [x, y]);

    assert.equal((await h.ui(page)).label, 'Checking...');
    assert.equal((await h.ui(page)).disabled, true);
    // the overlay takes the pointer, the window buttons included
    assert.match(await topAt(988, 30), /loading/);

    await page.clock.runFor(1999);
    assert.equal(await src(), 'assets/loading1.png');
    await page.clock.runFor(1);
    assert.equal(await src(), 'assets/loading2.png');
    await page.clock.runFor(2000);
    assert.equal(await src(), 'assets/loading1.png');

    await page.evaluate((m) => window.__host.settle('get_manifest', { ok: m }), h.manifest());
    await page.waitForFunction(() => document.getElementById('loading-overlay').classList.contains('hidden'));
    // input reaches the page while the overlay still fades
    assert.equal((await h.ui(page)).overlayDisplayed, true);
    assert.equal(await topAt(988, 30), 'close-btn');
    await page.clock.runFor(499);
    assert.equal((await h.ui(page)).overlayDisplayed, true);
    await page.clock.runFor(1);
    assert.equal((await h.ui(page)).overlayDisplayed, false);

    // the frame timer stopped with the fade
    await page.clock.runFor(4000);
    assert.equal(await src(), 'assets/loading1.png');

    await h.emit(page, 'manifest-updated', null);
    await page.clock.runFor(1000);
    assert.equal((await h.ui(page)).overlayDisplayed, false);
    assert.equal((await h.ui(page)).overlayHidden, true);
  });
});

test('the page says once that its first screen is on screen, when the pictures it starts with are in', async (t) => {
  const frames = (page, n) =>
    page.evaluate((n) => new Promise((resolve) => {
      const next = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => next(left - 1)));
      next(n);
    }), n);
  const shown = (page) => page.evaluate(() => window.__host.shown);
  const cases = [
    { name: "the overlay's picture late", picture: 'loading1.png' },
    { name: 'the logo late', picture: 'logo.png' },
    { name: "the overlay's picture unreadable", picture: 'loading1.png', fails: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      let release;
      const arrives = new Promise((resolve) => (release = resolve));
      const route = (page) =>
        page.route('**/assets/' + c.picture, async (r) => {
          await arrives;
          await (c.fails ? r.fulfill({ status: 200, contentType: 'image/png', body: 'not a picture' }) : r.continue());
        });
      await withPage({ route }, async ({ page }) => {
        // Start-up done, the manifest answered, every other picture decoded
        // and frames drawn since: no word while one picture is missing.
        await page.waitForFunction(() => document.getElementById('loading-overlay').classList.contains('hidden'));
        await page.evaluate((held) => {
          const others = Array.from(document.images).filter((img) => !img.src.endsWith(held));
          return Promise.all(others.map((img) => img.decode()));
        }, c.picture);
        await frames(page, 4);
        assert.deepEqual(await shown(page), []);
        release();
        await page.waitForFunction(() => window.__host.shown.length > 0);
        const [word] = await shown(page);
        const expected = ['assets/logo.png', 'assets/loading1.png'].map((src) => ({
          src,
          decoded: !(c.fails && src.endsWith(c.picture)),
        }));
        assert.deepEqual(word.images, expected);
        // Said once.
        await frames(page, 4);
        assert.equal((await shown(page)).length, 1);
      });
    });
  }
});

test('a double click on Download calls start_download once and shows the installing state', async () => {
  const answers = { get_local_version: [{ ok: '0.0.0' }], start_download: [{ hold: true }] };
  await withPage({ answers }, async ({ page }) => {
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Download');
    await page.dblclick('#action-btn');
    await page.evaluate(() => document.getElementById('action-btn').click()); // even a scripted third click
    assert.equal((await invokes(page)).filter((c) => c.cmd === 'start_download').length, 1);
    const call = (await invokes(page)).find((c) => c.cmd === 'start_download');
    assert.equal(call.argc, 1);
    const { label, disabled, progressShown, progressText, percent } = await h.ui(page);
    assert.deepEqual(
      { label, disabled, progressShown, progressText, percent },
      { label: 'Installing...', disabled: true, progressShown: true, progressText: 'Downloading...', percent: '0%' }
    );
    await page.evaluate(() => window.__host.settle('start_download', { ok: null }));
    assert.equal((await h.ui(page)).label, 'Installing...');
  });
});

test('a refused start shows the alert and returns to the earlier status', async () => {
  const answers = { get_local_version: [{ ok: '0.9.0' }], start_download: [{ err: 'No manifest loaded' }] };
  await withPage({ answers }, async ({ page, log }) => {
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Update');
    await page.click('#action-btn');
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Update');
    assert.deepEqual(log.dialogs, ['Failed to start download: No manifest loaded']);
    const state = await h.ui(page);
    assert.equal(state.disabled, false);
    assert.equal(state.progressShown, false);
  });
});

test('progress events write the size, speed and percent texts', async (t) => {
  const GB = 1073741824;
  const cases = [
    [{ progress: 45.2, status: 'Downloading', downloaded: 1536, total: 3 * GB, speed: 0 }, '2 KB / 3.00 GB - 0 B/s', '45.2%'],
    [{ progress: 12.25, status: 'Downloading', downloaded: 1572864, total: 3 * GB, speed: 157696 }, '1.5 MB / 3.00 GB - 154 KB/s', '12.3%'],
    [{ progress: 0, status: 'Downloading', downloaded: 0, total: 0, speed: 0 }, 'Downloading', '0.0%'],
    [{ progress: 100, status: 'Verifying', downloaded: 3 * GB, total: 3 * GB, speed: 0 }, 'Verifying', '100.0%'],
    [{ progress: 100, status: 'Installing', downloaded: 3 * GB, total: 3 * GB, speed: 0 }, 'Installing', '100.0%'],
  ];
  await withPage({}, async ({ page }) => {
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Play');
    for (const [payload, text, percent] of cases) {
      await t.test(`${payload.status} ${payload.downloaded}/${payload.total}`, async () => {
        await h.emit(page, 'download-progress', payload);
        const state = await h.ui(page);
        assert.equal(state.progressText, text);
        assert.equal(state.percent, percent);
        assert.equal(state.progressShown, true);
        assert.equal(state.label, 'Installing...');
        assert.equal(state.disabled, true);
      });
    }
  });
});

test('a running download survives language changes and manifest updates, and completes to Play', async () => {
  const news = [{ title: 'Fresh news', image: '/img/a.png', date: 'today' }];
  const answers = {
    get_local_version: [{ ok: '0.9.0' }, { ok: '1.0.0' }],
    get_manifest: [{ ok: h.manifest() }, { ok: h.manifest({ news }) }],
  };
  await withPage({ answers }, async ({ page }) => {
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Update');
    await h.emit(page, 'download-progress', { progress: 10, status: 'Downloading', downloaded: 2048, total: 4096, speed: 2048 });

    await h.emit(page, 'change-language', 'jp');
    let state = await h.ui(page);
    assert.equal(state.label, 'Installing...');
    assert.equal(state.progressShown, true);

    await h.emit(page, 'manifest-updated', null);
    await page.waitForFunction(() => document.getElementById('news-title').textContent === 'Fresh news');
    const manifests = (await invokes(page)).filter((c) => c.cmd === 'get_manifest');
    assert.deepEqual(manifests.map((c) => c.args), [{ forceRefresh: false }, { forceRefresh: true }]);
    state = await h.ui(page);
    assert.equal(state.label, 'Installing...');
    assert.equal(state.disabled, true);

    await h.emit(page, 'download-complete', null);
    state = await h.ui(page);
    assert.equal(state.label, 'プレイ');
    assert.equal(state.disabled, false);
    assert.equal(state.progressShown, false);
    const after = await invokes(page);
    assert.equal(after.filter((c) => c.cmd === 'get_local_version').length, 2);
    assert.equal(after.filter((c) => c.cmd === 'get_manifest').length, 2);
  });
});

test('"download-error" alerts first, then offers the update even when nothing was installed', async () => {
  await withPage({ answers: { get_local_version: [{ ok: '0.0.0' }] } }, async ({ page, log }) => {
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Download');
    await h.emit(page, 'download-progress', { progress: 50, status: 'Downloading', downloaded: 10, total: 20, speed: 1 });
    await h.emit(page, 'download-error', 'Checksum mismatch');
    await page.waitForFunction(() => window.__host.calls.some((c) => c.kind === 'alert'));
    const [alert] = await h.calls(page, 'alert');
    assert.equal(alert.message, 'Error: Checksum mismatch');
    assert.equal(alert.labelAtAlert, 'Installing...');
    assert.deepEqual(log.dialogs, ['Error: Checksum mismatch']);
    const state = await h.ui(page);
    assert.equal(state.label, 'Update');
    assert.equal(state.disabled, false);
    assert.equal(state.progressShown, false);
  });
});

test('an alert comes after its short wait where no animation frame comes (a hidden window)', async () => {
  await withPage({ answers: { get_local_version: [{ ok: '0.0.0' }] } }, async ({ page, log }) => {
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Download');
    await page.evaluate(() => { window.requestAnimationFrame = () => 0; });
    await h.emit(page, 'download-error', 'Disk full');
    await page.waitForFunction(() => window.__host.calls.some((c) => c.kind === 'alert'), null, { timeout: 5000 });
    assert.deepEqual(log.dialogs, ['Error: Disk full']);
  });
});

test('a reload mid-download offers a start until the next progress event brings the download back', async () => {
  await withPage({ answers: { get_local_version: [{ ok: '0.9.0' }] } }, async ({ page }) => {
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Update');
    await h.emit(page, 'download-progress', { progress: 30, status: 'Downloading', downloaded: 3, total: 10, speed: 1 });
    await page.reload();
    await h.waitForStart(page);
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Update');
    assert.equal((await h.ui(page)).progressShown, false);
    await h.emit(page, 'download-progress', { progress: 31.06, status: 'Downloading', downloaded: 4, total: 10, speed: 1 });
    const state = await h.ui(page);
    assert.equal(state.label, 'Installing...');
    assert.equal(state.disabled, true);
    assert.equal(state.progressShown, true);
    assert.equal(state.percent, '31.1%');
  });
});

test('Play calls launch_game and shows a refusal as it is; Error ignores clicks until an answer', async () => {
  const answers = {
    launch_game: [{ ok: null }, { err: 'Version mismatch. Please update.' }],
    get_manifest: [{ err: 'HTTP 503' }, { ok: h.manifest() }],
  };
  await withPage({ answers }, async ({ page, log }) => {
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Error');
    await h.emit(page, 'change-language', 'zh');
    assert.equal((await h.ui(page)).label, 'Error');
    await page.evaluate(() => document.getElementById('action-btn').click());
    assert.equal((await invokes(page)).filter((c) => ['start_download', 'launch_game'].includes(c.cmd)).length, 0);

    await h.emit(page, 'manifest-updated', null);
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === '开始游戏');
    await page.click('#action-btn');
    await page.click('#action-btn');
    await page.waitForFunction(() => window.__host.calls.filter((c) => c.kind === 'alert').length === 1);
    const launches = (await invokes(page)).filter((c) => c.cmd === 'launch_game');
    assert.deepEqual(launches.map((c) => c.argc), [1, 1]);
    assert.deepEqual(log.dialogs, ['Version mismatch. Please update.']);
    assert.equal((await h.ui(page)).label, '开始游戏');
  });
});

test('a refused get_config still completes start-up in English', async () => {
  await withPage({ answers: { get_config: [{ err: 'config unreadable' }] } }, async ({ page, log }) => {
    await page.waitForFunction(() => document.getElementById('btn-text').textContent === 'Play');
    assert.ok(log.console.some((m) => m.type === 'error' && m.text.includes('config unreadable')));
    const dialog = await page.evaluate(() => ({
      title: document.getElementById('settings-title').textContent,
      checked: Array.from(document.querySelectorAll('input:checked'), (i) => i.name + '=' + i.value),
    }));
    assert.deepEqual(dialog, { title: 'Settings', checked: ['lang=en'] });
    assert.equal((await h.ui(page)).overlayHidden, true);
  });
});
