// News carousel, background slideshow, side links, the logo link and the
// window buttons; manifest values with markup characters.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const session = h.useBrowser();
const withPage = session.withPage;

const items = (n) =>
  Array.from({ length: n }, (_, i) => ({ title: `Title ${i}`, image: `/img/${i}.png`, date: `2025-0${i + 1}-01`, link: `https://pellmora.com/n/${i}` }));

function news(page) {
  return page.evaluate(() => {
    const slides = document.getElementById('news-slides');
    return {
      title: document.getElementById('news-title').textContent,
      date: document.getElementById('news-date').textContent,
      shift: slides.style.transform,
      slides: slides.children.length,
      placeholder: slides.children.length === 1 && !slides.querySelector('img') ? slides.textContent : null,
      dots: Array.from(document.querySelectorAll('#news-dots .dot'), (d) => d.classList.contains('active')),
    };
  });
}

const withClose = (close) => ({ ...h.DEFAULT_CONFIG, close_behavior: close });
const openedUrls = async (page) => (await h.calls(page, 'openUrl')).map((c) => c.url);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);

test('carousel: arrows wrap, dots jump, and the auto-advance restarts after each manual move', async () => {
  await withPage({ clock: true, answers: { get_manifest: [{ ok: h.manifest({ news: items(4) }) }] } }, async ({ page }) => {
    let n = await news(page);
    assert.deepEqual(n, { title: 'Title 0', date: '2025-01-01', shift: 'translateX(0%)', slides: 4, placeholder: null, dots: [true, false, false, false] });
    const slide = await page.evaluate(() => {
      const s = document.querySelector('.news-slide[data-index="2"]');
      return { link: s.getAttribute('data-link'), src: s.querySelector('img').getAttribute('src'), alt: s.querySelector('img').getAttribute('alt') };
    });
    assert.deepEqual(slide, { link: 'https://pellmora.com/n/2', src: '/img/2.png', alt: '' });

    await click(page, '#news-prev');
    n = await news(page);
    assert.deepEqual([n.title, n.shift, n.dots], ['Title 3', 'translateX(-300%)', [false, false, false, true]]);
    await click(page, '#news-next');
    assert.equal((await news(page)).title, 'Title 0');

    await page.clock.runFor(10000);
    await click(page, '#news-dots .dot[data-index="2"]');
    assert.equal((await news(page)).title, 'Title 2');
    await page.clock.runFor(14999);
    assert.equal((await news(page)).title, 'Title 2');
    await page.clock.runFor(1);
    assert.equal((await news(page)).title, 'Title 3');
    await page.clock.runFor(15000);
    assert.equal((await news(page)).title, 'Title 0');
  });
});

test('carousel: one item stays shown through arrows and the timer', async () => {
  await withPage({ clock: true, answers: { get_manifest: [{ ok: h.manifest({ news: items(1) }) }] } }, async ({ page }) => {
    await click(page, '#news-prev');
    await click(page, '#news-next');
    await page.clock.runFor(30000);
    const n = await news(page);
    assert.deepEqual([n.title, n.shift, n.dots], ['Title 0', 'translateX(0%)', [true]]);
  });
});

test('carousel: an empty list shows the placeholder, also after a list that was moved on', async (t) => {
  const expected = { title: '', date: '', slides: 1, placeholder: 'No news available', dots: [] };
  await t.test('first answer empty', async () => {
    await withPage({ clock: true, answers: { get_manifest: [{ ok: h.manifest({ news: [] }) }] } }, async ({ page, log }) => {
      await click(page, '#news-next');
      await page.clock.runFor(30000);
      const { shift, ...rest } = await news(page);
      assert.deepEqual(rest, expected);
      assert.deepEqual(log.errors, []);
    });
  });
  await t.test('three items at the third, then an empty list', async () => {
    const answers = { get_manifest: [{ ok: h.manifest({ news: items(3) }) }, { ok: h.manifest({ news: [] }) }] };
    await withPage({ clock: true, answers }, async ({ page }) => {
      await click(page, '#news-prev');
      assert.equal((await news(page)).title, 'Title 2');
      await h.emit(page, 'manifest-updated', null);
      await page.waitForFunction(() => document.getElementById('news-dots').children.length === 0);
      const { shift, ...rest } = await news(page);
      assert.deepEqual(rest, expected);
      assert.match(shift, /^translateX\(0(px|%)?\)$/);
      const style = await page.evaluate(() => {
        const s = getComputedStyle(document.querySelector('.news-slide'));
        return [s.color, s.textAlign, s.paddingLeft];
      });
      assert.deepEqual(style, ['rgb(136, 136, 136)', 'center', '40px']);
    });
  });
});

// The news panel grows upwards from the window's bottom: a title taking
// more room would lift the carousel and its arrows.
const TWO_LINES = 'Patch notes for the winter update and the new regions';
const LONG = 'A very long headline that goes on and on '.repeat(6);

test('news: the panel, the picture and the arrows keep their boxes whatever the title', async () => {
  const titles = [
    ['one line', 'Short'],
    ['two lines', TWO_LINES],
    ['longer than two lines', LONG],
    ['one long word', 'W'.repeat(200)],
    ['empty', ''],
  ];
  const list = titles.map(([, title], i) => ({ title, image: `/img/${i}.png`, date: '2025-01-01', link: 'https://pellmora.com/n' }));
  await withPage({ clock: true, answers: { get_manifest: [{ ok: h.manifest({ news: list }) }] } }, async ({ page }) => {
    const look = (index) => page.evaluate((i) => {
      document.querySelector(`#news-dots .dot[data-index="${i}"]`).click();
      const box = (s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return [r.left, r.top, r.width, r.height].join(',');
      };
      const title = document.getElementById('news-title');
      const range = document.createRange();
      range.selectNodeContents(title);
      return {
        boxes: Object.fromEntries(['.news-panel', '.news-carousel', '#news-prev', '#news-next', '#news-title', '#news-date', '#news-dots'].map((s) => [s, box(s)])),
        lines: new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size,
        twoLinesHigh: Math.abs(title.clientHeight - 2 * parseFloat(getComputedStyle(title).lineHeight)) < 1,
        clipped: title.scrollHeight > title.clientHeight + 1 || title.scrollWidth > title.clientWidth + 1,
      };
    }, index);
    const first = await look(0);
    assert.equal(first.lines, 1);
    for (const [index, [name]] of titles.entries()) {
      const seen = await look(index);
      assert.deepEqual(seen.boxes, first.boxes, name);
      assert.equal(seen.twoLinesHigh, true, name);
      if (name === 'two lines') assert.deepEqual([seen.lines, seen.clipped], [2, false], name);
      // the rest is cut at the box's edge (the line clamp's ellipsis), never shown below it
      if (name.startsWith('longer') || name.startsWith('one long')) assert.equal(seen.clipped, true, name);
    }
  });
});

test('news: ten clicks on › with a long title every fifth item move ten items and open nothing', async () => {
  const list = items(30).map((item, i) => (i % 5 === 4 ? { ...item, title: LONG } : item));
  await withPage({ clock: true, answers: { get_manifest: [{ ok: h.manifest({ news: list }) }] } }, async ({ page }) => {
    await page.clock.runFor(1000); // the loading overlay gone
    const r = await page.evaluate(() => JSON.parse(JSON.stringify(document.getElementById('news-next').getBoundingClientRect())));
    for (let i = 0; i < 10; i++) await page.mouse.click(r.x + r.width / 2, r.y + r.height / 2);
    assert.equal(await page.evaluate(() => newsIndex), 10);
    assert.deepEqual(await openedUrls(page), []);
  });
});

test('slides open their own link and do nothing without one', async () => {
  const list = [{ title: 'A', image: '/img/a.png', date: 'd', link: 'https://pellmora.com/a' }, { title: 'B', image: '/img/b.png', date: 'd' }];
  await withPage({ answers: { get_manifest: [{ ok: h.manifest({ news: list }) }] } }, async ({ page }) => {
    await click(page, '.news-slide[data-index="1"]');
    await click(page, '.news-slide[data-index="0"]');
    assert.deepEqual(await openedUrls(page), ['https://pellmora.com/a']);
    assert.equal(await page.evaluate(() => document.querySelector('.news-slide[data-index="1"]').getAttribute('data-link')), '');
  });
});

test('manifest values with quotes and angle brackets stay text or addresses', async () => {
  const title = `<img src=/img/x.png onerror="window.__pwned=1">"Patch" & 'notes' </div>`;
  const image = `/img/a"b'<c>.png`;
  const link = `https://pellmora.com/?q="><script>window.__pwned=2</script>`;
  const date = '<b>2025</b>';
  const bg = String.raw`/img/bg\x.png"); background-color: red; x: url('`;
  const answers = { get_manifest: [{ ok: h.manifest({ news: [{ title, image, date, link }], backgrounds: [bg] }) }] };
  await withPage({ answers }, async ({ page, log }) => {
    await page.waitForFunction(() => document.getElementById('background').style.backgroundImage !== '');
    const seen = await page.evaluate(() => {
      const slide = document.querySelector('.news-slide');
      const bgLayer = document.getElementById('background');
      return {
        title: document.getElementById('news-title').textContent,
        titleChildren: document.getElementById('news-title').children.length,
        date: document.getElementById('news-date').textContent,
        slideChildren: Array.from(slide.children, (c) => c.tagName),
        src: slide.querySelector('img').getAttribute('src'),
        link: slide.getAttribute('data-link'),
        images: document.images.length,
        scripts: document.scripts.length,
        bgColor: getComputedStyle(bgLayer).backgroundColor,
        bgImage: bgLayer.style.backgroundImage,
        bgLayerStyles: bgLayer.style.length,
        pwned: window.__pwned,
      };
    });
    assert.equal(seen.title, title);
    assert.equal(seen.titleChildren, 0);
    assert.equal(seen.date, date);
    assert.deepEqual(seen.slideChildren, ['IMG']);
    assert.equal(seen.src, image);
    assert.equal(seen.link, link);
    assert.equal(seen.images, 3); // logo, loading frame, the one slide
    assert.equal(seen.scripts, 1);
    assert.equal(seen.bgColor, 'rgba(0, 0, 0, 0)');
    assert.equal(seen.bgLayerStyles, 1); // only background-image was set
    assert.ok(seen.bgImage.startsWith('url("') && seen.bgImage.includes('background-color: red'), seen.bgImage);
    assert.equal(seen.pwned, undefined);
    // both addresses were requested whole, as the browser resolves them
    const requested = (address) => decodeURIComponent(new URL(address, session.env.origin).pathname);
    for (const address of [image, bg]) {
      await page.waitForFunction((p) => performance.getEntriesByType('resource').some((e) => decodeURIComponent(new URL(e.name).pathname) === p), requested(address));
      assert.ok(session.env.requests.includes(requested(address)), session.env.requests.join('\n'));
    }
    await click(page, '.news-slide');
    assert.deepEqual(await openedUrls(page), [link]);
    assert.deepEqual(log.errors, []);
    assert.deepEqual(log.dialogs, []);
  });
});

test('slideshow: one address has no timer, three cycle every 60000 ms, an empty list leaves the cycle running', async () => {
  const m = (backgrounds) => ({ ok: h.manifest({ backgrounds }) });
  const answers = { get_manifest: [m(['/img/one.png']), m(['/img/a.png', '/img/b.png', '/img/c.png']), m([])] };
  await withPage({ clock: true, answers }, async ({ page }) => {
    const bg = () => page.evaluate(() => document.getElementById('background').style.backgroundImage);
    assert.equal(await bg(), 'url("/img/one.png")');
    assert.equal(await page.evaluate(() => bgInterval), null);

    await h.emit(page, 'manifest-updated', null);
    await page.waitForFunction(() => document.getElementById('background').style.backgroundImage.includes('a.png'));
    await page.clock.runFor(59999);
    assert.equal(await bg(), 'url("/img/a.png")');
    await page.clock.runFor(1);
    assert.equal(await bg(), 'url("/img/b.png")');

    await h.emit(page, 'manifest-updated', null);
    await page.waitForFunction(() => window.__host.calls.filter((c) => c.cmd === 'get_manifest').length === 3);
    await page.clock.runFor(60000);
    assert.equal(await bg(), 'url("/img/c.png")');
    await page.clock.runFor(60000);
    assert.equal(await bg(), 'url("/img/a.png")');
  });
});

test('side links: the manifest map where it has a non-empty text, the product site otherwise', async () => {
  const answers = {
    get_manifest: [
      { ok: h.manifest({ sidebar_links: { store: '', mail: 'mailto:help@pellmora.com', community: 'https://forum.pellmora.com', other: 'https://x' } }) },
      { ok: h.manifest({ sidebar_links: null }) },
    ],
    openUrl: [{ err: 'Not allowed to open url mailto:help@pellmora.com' }, { ok: null }],
  };
  await withPage({ answers }, async ({ page, log }) => {
    const site = await page.evaluate(() => SITE_URL);
    assert.match(site, /^https:\/\/[^/]+$/);
    const clickAll = async () => {
      for (const key of ['', 'store', 'mail', 'community', 'help']) await click(page, `.nav-item[data-link="${key}"]`);
    };
    await clickAll();
    // a later answer without a map keeps the earlier one
    await h.emit(page, 'manifest-updated', null);
    await page.waitForFunction(() => window.__host.calls.filter((c) => c.cmd === 'get_manifest').length === 2);
    await clickAll();
    const expected = [site + '/store', 'mailto:help@pellmora.com', 'https://forum.pellmora.com', site + '/help'];
    assert.deepEqual(await openedUrls(page), [...expected, ...expected]);
    // no click moves the active mark; the opener's refusal was dropped silently
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('.nav-item.active'), (b) => b.title)), ['Home']);
    assert.deepEqual(log.dialogs, []);
    assert.deepEqual(log.errors, []);
  });
});

test('without any manifest the news keeps "Loading...", no background, and links fall back', async () => {
  await withPage({ answers: { get_manifest: [{ err: 'Offline and no cached manifest' }] } }, async ({ page }) => {
    await page.waitForFunction(() => document.getElementById('loading-overlay').classList.contains('hidden'));
    const site = await page.evaluate(() => SITE_URL);
    await click(page, '.nav-item[data-link="community"]');
    await click(page, '#logo-link');
    const state = await page.evaluate(() => ({
      title: document.getElementById('news-title').textContent,
      slides: document.getElementById('news-slides').children.length,
      bg: getComputedStyle(document.getElementById('background')).backgroundImage,
      hash: location.hash,
    }));
    assert.deepEqual(state, { title: 'Loading...', slides: 0, bg: 'none', hash: '' });
    assert.deepEqual(await openedUrls(page), [site + '/community', site]);
  });
});

test('window buttons: minimize follows the close behaviour read at each click; close always closes', async (t) => {
  const cases = [
    ['MinimizeToTray', [{ ok: withClose('MinimizeToTray') }], 'hide'],
    ['Exit', [{ ok: withClose('Exit') }], 'minimize'],
    ['refused get_config', [{ err: 'no config' }], 'minimize'],
  ];
  for (const [name, getConfig, op] of cases) {
    await t.test(name, async () => {
      await withPage({ answers: { get_config: getConfig } }, async ({ page, log }) => {
        await page.waitForFunction(() => document.getElementById('loading-overlay').classList.contains('hidden'));
        await page.click('#minimize-btn');
        await page.click('#close-btn');
        assert.deepEqual((await h.calls(page, 'window')).map((c) => c.op), [op, 'close']);
        const texts = log.console.map((m) => m.text);
        assert.ok(texts.some((t) => t.startsWith('Minimize clicked, config:')));
        assert.ok(texts.includes('Close clicked'));
      });
    });
  }
});

test('window operation failures only reach the console', async (t) => {
  await t.test('hide and close refused', async () => {
    const answers = { 'window.hide': [{ err: 'hide failed' }], 'window.close': [{ err: 'close failed' }] };
    await withPage({ answers }, async ({ page, log }) => {
      await page.waitForFunction(() => document.getElementById('loading-overlay').classList.contains('hidden'));
      await page.click('#minimize-btn');
      await page.click('#close-btn');
      const errors = log.console.filter((m) => m.type === 'error').map((m) => m.text);
      assert.ok(errors.some((e) => e.startsWith('Minimize error:') && e.includes('hide failed')), errors.join('\n'));
      assert.ok(errors.some((e) => e.startsWith('Close error:') && e.includes('close failed')), errors.join('\n'));
      assert.deepEqual(log.dialogs, []);
    });
  });
  await t.test('no window to bind', async () => {
    await withPage({ windowFails: true }, async ({ page, log }) => {
      await page.waitForFunction(() => document.getElementById('loading-overlay').classList.contains('hidden'));
      await page.click('#minimize-btn');
      await page.click('#close-btn');
      assert.deepEqual(await h.calls(page, 'window'), []);
      assert.ok(log.console.some((m) => m.type === 'error' && m.text.startsWith('Failed to bind window controls:')));
      // the rest of the page still works
      assert.equal((await h.ui(page)).label, 'Play');
    });
  });
});

test('news: an image that does not load, or has no address, leaves its slide empty, the title and date still show', async () => {
  const list = [{ title: 'Gone', image: '/missing/0.png', date: 'today' }, { title: 'Here', image: '/img/1.png', date: 'later' },
    { title: 'None', image: '', date: 'never' }];
  await withPage({ answers: { get_manifest: [{ ok: h.manifest({ news: list }) }] } }, async ({ page }) => {
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.news-slide img')).every((i) => i.complete));
    const shown = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.news-slide img'), (i) => getComputedStyle(i).visibility));
    assert.deepEqual(shown, ['hidden', 'visible', 'hidden']);
    const n = await news(page);
    assert.deepEqual([n.title, n.date], ['Gone', 'today']);
  });
});

test('news: dots keep their size with many items, and the row keeps the active one in view inside the panel', async () => {
  await withPage({ clock: true, answers: { get_manifest: [{ ok: h.manifest({ news: items(60) }) }] } }, async ({ page }) => {
    const look = () => page.evaluate(() => {
      document.getAnimations().forEach((a) => a.finish());
      const row = document.getElementById('news-dots').getBoundingClientRect();
      const panel = document.querySelector('.news-panel').getBoundingClientRect();
      const dots = Array.from(document.querySelectorAll('#news-dots .dot'), (d) => {
        const r = d.getBoundingClientRect();
        return { active: d.classList.contains('active'), w: r.width, h: r.height, left: r.left, right: r.right };
      });
      const active = dots.find((d) => d.active);
      return {
        sizes: [...new Set(dots.map((d) => `${d.active ? 'active' : 'dot'} ${d.w}x${d.h}`))].sort(),
        rowInPanel: row.left >= panel.left && row.right <= panel.right,
        activeInRow: active.left >= row.left && active.right <= row.right,
      };
    });
    const expected = { sizes: ['active 20x8', 'dot 8x8'], rowInPanel: true, activeInRow: true };
    assert.deepEqual(await look(), expected);
    await click(page, '#news-prev'); // to the last of sixty
    assert.deepEqual(await look(), expected);
    await click(page, '#news-dots .dot[data-index="30"]');
    assert.deepEqual(await look(), expected);
  });
});
