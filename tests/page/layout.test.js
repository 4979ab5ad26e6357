// The document and its look where the script relies on it or a player would
// notice: the element tree, stacking, the banner's push, clamped texts and
// hover states.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const session = h.useBrowser();
const withPage = session.withPage;

const gone = (page) => page.waitForFunction(() => getComputedStyle(document.getElementById('loading-overlay')).display === 'none');

test('the document as loaded, before the script changes anything', async () => {
  // a page without the script shows the layout's own initial state
  const context = await session.env.browser.newContext({ viewport: { width: 1024, height: 640 }, javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(session.env.origin + '/index.html');
  try {
    const doc = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const shown = (id) => getComputedStyle($(id)).display !== 'none';
      return {
        title: document.title,
        lang: document.documentElement.lang,
        standards: document.compatMode,
        lastIsScript: document.body.lastElementChild.outerHTML,
        order: Array.from(document.body.children, (e) => e.id || e.className),
        app: Array.from($('app').children, (e) => e.className),
        buttons: Array.from(document.querySelectorAll('.top-bar .control-btn'), (b) => [b.id, b.title]),
        nav: Array.from(document.querySelectorAll('.sidebar > *'), (e) => (e.classList.contains('spacer') ? 'spacer' : `${e.title}:${e.getAttribute('data-link')}:${e.classList.contains('active')}`)),
        texts: ['btn-text', 'progress-text', 'progress-percent', 'news-title', 'news-date', 'offline-banner'].map((id) => $(id).textContent),
        tabs: Array.from(document.querySelectorAll('.news-tabs .tab'), (t) => t.textContent + (t.classList.contains('active') ? '*' : '')),
        radios: Array.from(document.querySelectorAll('input[type=radio]'), (r) => `${r.name}=${r.value}:${r.parentElement.textContent.trim()}${r.checked ? '*' : ''}`),
        hidden: ['offline-banner', 'progress-info', 'settings-modal'].filter((id) => !shown(id)),
        progressInline: $('progress-info').style.display,
        overlay: [shown('loading-overlay'), $('loading-img').getAttribute('src'), $('loading-img').alt],
        logo: [$('logo-link').getAttribute('href'), $('logo-link').title, document.querySelector('.game-logo').getAttribute('src'), document.querySelector('.game-logo').alt],
        icons: Array.from(document.querySelectorAll('.control-btn svg, .nav-item svg'), (s) => `${s.getAttribute('width')}/${s.getAttribute('viewBox')}/${s.getAttribute('stroke-width')}/${s.getAttribute('fill')}`),
        bg: getComputedStyle($('background')).backgroundImage,
      };
    });
    assert.equal(doc.title, 'Game Launcher');
    assert.equal(doc.lang, 'en');
    assert.equal(doc.standards, 'CSS1Compat');
    assert.equal(doc.lastIsScript, '<script src="main.js"></script>');
    assert.deepEqual(doc.order, ['background', 'overlay', 'app', 'settings-modal', '']);
    assert.deepEqual(doc.app, ['offline-banner', 'top-bar', 'main-layout', 'loading-overlay', 'bottom-action-bar']);
    assert.deepEqual(doc.buttons, [['settings-btn', 'Settings'], ['minimize-btn', 'Minimize'], ['close-btn', 'Close']]);
    assert.deepEqual(doc.nav, ['Home::true', 'Store:store:false', 'Mail:mail:false', 'Community:community:false', 'spacer', 'Help:help:false']);
    assert.deepEqual(doc.texts, ['Download', 'Downloading...', '0%', 'Loading...', '', 'No Internet Connection - Offline Mode']);
    assert.deepEqual(doc.tabs, ['Events*', 'Notice']);
    assert.deepEqual(doc.radios, [
      'lang=vi:Tieng Viet', 'lang=en:English', 'lang=jp:日本語', 'lang=zh:中文',
      'close=MinimizeToTray:Minimize to system tray', 'close=Exit:Exit Launcher',
    ]);
    assert.deepEqual(doc.hidden, ['offline-banner', 'progress-info', 'settings-modal']);
    assert.equal(doc.progressInline, 'none');
    assert.deepEqual(doc.overlay, [true, 'assets/loading1.png', 'Loading']);
    assert.deepEqual(doc.logo, ['#', 'Visit pellmora.com', 'assets/logo.png', 'Game Logo']);
    assert.deepEqual(doc.icons, [...Array(3).fill('20/0 0 24 24/2/none'), ...Array(5).fill('24/0 0 24 24/2/none')]);
    assert.equal(doc.bg, 'none');
  } finally {
    await context.close();
  }
});

test('the logo tooltip names the host of the product site', async () => {
  await withPage({}, async ({ page }) => {
    const [title, site] = await page.evaluate(() => [document.getElementById('logo-link').title, SITE_URL]);
    assert.equal(title, 'Visit ' + new URL(site).host);
  });
});

test('the offline banner pushes the top bar and main area down; the action area stays', async () => {
  const rects = async (page) =>
    page.evaluate(() =>
      Object.fromEntries(
        ['.top-bar', '.main-layout', '.bottom-action-bar', '.offline-banner'].map((s) => {
          const r = document.querySelector(s).getBoundingClientRect();
          return [s, { top: r.top, bottom: r.bottom, height: r.height, right: r.right }];
        })
      )
    );
  let online;
  await withPage({}, async ({ page }) => {
    await gone(page);
    online = await rects(page);
  });
  await withPage({ answers: { get_manifest: [{ err: 'Offline and no cached manifest' }] } }, async ({ page }) => {
    await gone(page);
    const offline = await rects(page);
    const banner = offline['.offline-banner'].height;
    assert.ok(banner > 20, `banner height ${banner}`);
    assert.equal(offline['.top-bar'].top, online['.top-bar'].top + banner);
    assert.equal(offline['.main-layout'].top, online['.main-layout'].top + banner);
    assert.equal(offline['.main-layout'].bottom, 640);
    assert.equal(offline['.main-layout'].height, online['.main-layout'].height - banner);
    assert.deepEqual(offline['.bottom-action-bar'], online['.bottom-action-bar']);
    assert.equal(offline['.bottom-action-bar'].bottom, 600);
    assert.equal(offline['.bottom-action-bar'].right, 884);

    // the dialog's backdrop covers the window buttons, the banner stays above it
    await page.click('#settings-btn');
    const hits = await page.evaluate(() =>
      [[988, 61], [512, 16], [100, 600]].map(([x, y]) => document.elementFromPoint(x, y).closest('[id]').id)
    );
    assert.deepEqual(hits, ['settings-modal', 'offline-banner', 'settings-modal']);
  });
});

test('nothing overflows the window and long news texts are clamped', async () => {
  const title = 'A very long headline '.repeat(12);
  const date = 'Monday, 1 September 2025 to Friday, 5 September 2025';
  await withPage({ answers: { get_manifest: [{ ok: h.manifest({ news: [{ title, image: '/img/a.png', date }] }) }] } }, async ({ page }) => {
    await gone(page);
    const m = await page.evaluate(() => {
      const t = document.getElementById('news-title');
      const d = document.getElementById('news-date');
      const lh = parseFloat(getComputedStyle(t).lineHeight);
      const outside = Array.from(document.querySelectorAll('#app *')).filter((e) => {
        if (e.closest('#loading-overlay')) return false;
        const r = e.getBoundingClientRect();
        return r.width > 0 && (r.right > 1024.5 || r.bottom > 640.5 || r.left < -0.5 || r.top < -0.5);
      });
      return {
        titleLines: t.clientHeight / lh,
        clipped: t.scrollHeight > t.clientHeight,
        dateLines: d.clientHeight / parseFloat(getComputedStyle(d).lineHeight || 16),
        dateHeight: d.getBoundingClientRect().height,
        dateFont: parseFloat(getComputedStyle(d).fontSize),
        outside: outside.map((e) => e.id || e.className),
        scroll: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
        panelBottom: document.querySelector('.news-panel').getBoundingClientRect().bottom,
      };
    });
    assert.equal(Math.round(m.titleLines), 2);
    assert.equal(m.clipped, true);
    assert.ok(m.dateHeight < 2 * m.dateFont, `date is ${m.dateHeight}px high`);
    assert.deepEqual(m.outside, []);
    assert.deepEqual(m.scroll, [1024, 640]);
    assert.equal(m.panelBottom, 600);
  });
});

test('hover states: disabled button stays still, active items keep their colours', async () => {
  await withPage({ answers: { get_manifest: [{ err: 'Offline and no cached manifest' }] } }, async ({ page }) => {
    await gone(page);
    const styleAfterHover = async (selector, props) => {
      await page.hover(selector, { force: true });
      await page.waitForTimeout(450); // past the 0.2 s and 0.3 s transitions
      return page.evaluate(([s, p]) => {
        const cs = getComputedStyle(document.querySelector(s));
        return p.map((name) => cs.getPropertyValue(name));
      }, [selector, props]);
    };
    assert.deepEqual(await styleAfterHover('#action-btn', ['transform', 'box-shadow', 'background-color']), ['none', 'none', 'rgb(51, 51, 51)']);
    assert.deepEqual(await styleAfterHover('.tab.active', ['color']), ['rgb(255, 255, 255)']);
    const [bgc, transform, shadow] = await styleAfterHover('.nav-item.active', ['background-color', 'transform', 'box-shadow']);
    assert.equal(bgc, 'rgb(255, 215, 0)');
    assert.equal(transform, 'matrix(1.1, 0, 0, 1.1, 0, 0)');
    assert.match(shadow, /rgba\(255, 215, 0, 0\.4\)/);
    // the arrows show on an empty carousel too
    await styleAfterHover('.news-carousel', ['opacity']);
    const arrows = await page.evaluate(() => ['news-prev', 'news-next'].map((id) => getComputedStyle(document.getElementById(id)).opacity));
    assert.deepEqual(arrows, ['1', '1']);
  });
});

test('the window is see-through without a background image and keeps rounded corners with one', async () => {
  const answers = { get_manifest: [{ ok: h.manifest({ backgrounds: [] }) }, { ok: h.manifest({ backgrounds: ['/assets/loading1.png'] }) }] };
  await withPage({ answers }, async ({ page }) => {
    await gone(page);
    const alphas = async () => {
      const png = await page.screenshot({ omitBackground: true });
      return page.evaluate(async (b64) => {
        const img = new Image();
        img.src = 'data:image/png;base64,' + b64;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.width;
        c.height = img.height;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        return [[600, 120], [1, 1], [1022, 638]].map(([x, y]) => g.getImageData(x, y, 1, 1).data[3]);
      }, png.toString('base64'));
    };
    let [open, topLeft, bottomRight] = await alphas();
    assert.ok(open < 80, `alpha ${open} in an empty area`);
    assert.ok(topLeft < 80 && bottomRight < 80, `corner alphas ${topLeft}, ${bottomRight}`);

    await h.emit(page, 'manifest-updated', null);
    await page.waitForFunction(() => document.getElementById('background').style.backgroundImage.includes('loading1.png'));
    await page.waitForTimeout(1200); // the 1 s image transition
    [open, topLeft, bottomRight] = await alphas();
    assert.equal(open, 255);
    assert.ok(topLeft < 80 && bottomRight < 80, `corner alphas ${topLeft}, ${bottomRight}`);
  });
});
