// Texts, language and the settings dialog: what each path shows and what
// each save sends.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const session = h.useBrowser();
const withPage = session.withPage;

const config = (over) => ({ ...h.DEFAULT_CONFIG, ...over });

function dialog(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      texts: [text('settings-title'), text('label-language'), text('label-close-window'), text('label-minimize-tray'), text('label-exit-launcher')],
      lang: Array.from(document.querySelectorAll('input[name="lang"]:checked'), (i) => i.value),
      close: Array.from(document.querySelectorAll('input[name="close"]:checked'), (i) => i.value),
      label: text('btn-text'),
      shown: getComputedStyle(document.getElementById('settings-modal')).display,
    };
  });
}

async function saves(page) {
  return (await h.calls(page, 'invoke', 'save_config')).map((c) => c.args);
}

async function ready(page) {
  await page.waitForFunction(() => document.getElementById('loading-overlay').classList.contains('hidden'));
}

test('start-up applies the saved settings in every language and saves nothing', async (t) => {
  const cases = [
    ['en', 'Exit', ['Settings', 'Language', 'Close Window', 'Minimize to System Tray', 'Exit Launcher'], 'Play'],
    ['vi', 'MinimizeToTray', ['Cài đặt', 'Ngôn ngữ', 'Đóng cửa sổ', 'Thu nhỏ xuống khay', 'Thoát Launcher'], 'Chơi ngay'],
    ['jp', 'Exit', ['設定', '言語', 'ウィンドウを閉じる', 'トレイに最小化', 'ランチャーを終了'], 'プレイ'],
    ['zh', 'MinimizeToTray', ['设置', '语言', '关闭窗口', '最小化到托盘', '退出启动器'], '开始游戏'],
  ];
  for (const [language, close, texts, label] of cases) {
    await t.test(language, async () => {
      await withPage({ answers: { get_config: [{ ok: config({ language, close_behavior: close }) }] } }, async ({ page }) => {
        await ready(page);
        const d = await dialog(page);
        assert.deepEqual(d.texts, texts);
        for (const s of texts) assert.equal(s, s.normalize('NFC'));
        assert.deepEqual(d.lang, [language]);
        assert.deepEqual(d.close, [close]);
        assert.equal(d.label, label);
        assert.deepEqual(await saves(page), []);
      });
    });
  }
});

test('before the settings arrive the document shows its own English texts', async () => {
  await withPage({ waitForStart: false, answers: { get_config: [{ hold: true }] } }, async ({ page }) => {
    await page.waitForFunction(() => window.__host && window.__host.calls.some((c) => c.cmd === 'get_config'));
    const d = await dialog(page);
    assert.deepEqual(d.texts, ['Settings', 'Language', 'Close Window', 'Minimize to system tray', 'Exit Launcher']);
    assert.deepEqual([d.lang, d.close, d.label, d.shown], [[], [], 'Download', 'none']);
    await page.evaluate((c) => window.__host.settle('get_config', { ok: c }), config({ language: 'en' }));
    await h.waitForStart(page);
    assert.equal((await dialog(page)).texts[3], 'Minimize to System Tray');
  });
});

test('unknown or unusable settings fall back, and the next save sends the fallbacks', async (t) => {
  const cases = [
    { name: 'unknown language', saved: config({ language: 'fr', close_behavior: 'Exit' }), change: 'close=MinimizeToTray', sent: { language: 'en', close_behavior: 'MinimizeToTray', launch_at_startup: false } },
    { name: 'a prototype key as language', saved: config({ language: 'constructor', close_behavior: 'Exit' }), change: 'close=MinimizeToTray', sent: { language: 'en', close_behavior: 'MinimizeToTray', launch_at_startup: false } },
    { name: 'unusable close behaviour, launch at startup set', saved: { language: 'jp', close_behavior: 'Hide"]', launch_at_startup: true }, change: 'lang=vi', sent: { language: 'vi', close_behavior: 'MinimizeToTray', launch_at_startup: false } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await withPage({ answers: { get_config: [{ ok: c.saved }] } }, async ({ page, log }) => {
        await ready(page);
        assert.deepEqual(await saves(page), []);
        await page.click('#settings-btn');
        const [name, value] = c.change.split('=');
        await page.click(`input[name="${name}"][value="${value}"]`);
        assert.deepEqual(await saves(page), [{ config: c.sent }]);
        assert.deepEqual(log.errors, []);
      });
    });
  }
});

test('the dialog saves each change at once with the other choice, and a checked radio sends nothing', async () => {
  await withPage({ answers: { get_config: [{ ok: config({ language: 'en', close_behavior: 'MinimizeToTray', launch_at_startup: true }) }] } }, async ({ page }) => {
    await ready(page);
    await page.click('#settings-btn');
    assert.equal((await dialog(page)).shown, 'flex');
    await page.click('input[name="lang"][value="en"]'); // already checked
    await page.click('input[name="close"][value="MinimizeToTray"]');
    assert.deepEqual(await saves(page), []);

    await page.click('input[name="close"][value="Exit"]');
    await page.click('input[name="lang"][value="jp"]');
    assert.deepEqual(await saves(page), [
      { config: { language: 'en', close_behavior: 'Exit', launch_at_startup: false } },
      { config: { language: 'jp', close_behavior: 'Exit', launch_at_startup: false } },
    ]);
    const d = await dialog(page);
    assert.equal(d.texts[0], '設定');
    assert.equal(d.label, 'プレイ');
    assert.equal(d.shown, 'flex'); // stays open across changes

    await page.click('#close-modal-btn');
    assert.equal((await dialog(page)).shown, 'none');
    assert.equal((await saves(page)).length, 2); // closing saves nothing
  });
});

test('a tray language choice while the dialog is open applies and saves it; an unknown code means English', async () => {
  await withPage({ answers: { get_config: [{ ok: config({ language: 'vi', close_behavior: 'Exit' }) }] } }, async ({ page }) => {
    await ready(page);
    await page.click('#settings-btn');
    await h.emit(page, 'change-language', 'zh');
    let d = await dialog(page);
    assert.deepEqual([d.texts[0], d.lang, d.label, d.shown], ['设置', ['zh'], '开始游戏', 'flex']);

    await h.emit(page, 'change-language', 'ja');
    d = await dialog(page);
    assert.deepEqual([d.texts[0], d.lang, d.label], ['Settings', ['en'], 'Play']);
    assert.deepEqual(await saves(page), [
      { config: { language: 'zh', close_behavior: 'Exit', launch_at_startup: false } },
      { config: { language: 'en', close_behavior: 'Exit', launch_at_startup: false } },
    ]);
  });
});

test('a refused save keeps the new choices on the page and tells nobody', async () => {
  await withPage({ answers: { save_config: [{ err: 'disk full' }] } }, async ({ page, log }) => {
    await ready(page);
    await page.click('#settings-btn');
    await page.click('input[name="lang"][value="vi"]');
    await page.click('input[name="close"][value="Exit"]');
    const d = await dialog(page);
    assert.deepEqual([d.texts[0], d.lang, d.close], ['Cài đặt', ['vi'], ['Exit']]);
    assert.deepEqual(log.dialogs, []);
    // the close behaviour counts for the minimize button at once
    await page.click('#close-modal-btn');
    await page.click('#minimize-btn');
    assert.deepEqual((await h.calls(page, 'window')).map((c) => c.op), ['minimize']);
  });
});

test('the settings button cannot be reached while the loading overlay is shown', async () => {
  await withPage({ answers: { get_manifest: [{ hold: true }] } }, async ({ page }) => {
    const hit = await page.evaluate(() => {
      const r = document.getElementById('settings-btn').getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).closest('[id]').id;
    });
    assert.match(hit, /^loading-/);
  });
});
