// Takes the page's screenshots at 1024 x 640 in Chromium, with the same
// stand-in for the shell as the tests: node tests/page/screenshots.js [dir]
// (default: pellmora-screens in the temporary directory). Not part of the
// test run; a person looks at them beside the real window's screenshots in
// docs/.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const NEWS = [
  { title: 'Season of Lanterns begins: new valley, new trials and a festival that lasts all month', image: '/assets/loading1.png', date: '2025-06-01', link: 'https://pellmora.com/news/lanterns' },
  { title: 'Patch 1.2 notes', image: '/assets/loading2.png', date: '2025-05-20' },
  { title: 'Server maintenance on Tuesday', image: '/assets/loading1.png', date: '2025-05-12' },
];

async function main() {
  const out = path.resolve(process.argv[2] || path.join(require('node:os').tmpdir(), 'pellmora-screens'));
  fs.mkdirSync(out, { recursive: true });
  const env = await h.setup();
  const m = h.manifest({ backgrounds: ['/assets/loading2.png'], news: NEWS });
  const shots = [
    ['overlay', { get_manifest: [{ hold: true }] }, async () => {}],
    ['ready-to-play', {}, async () => {}],
    ['downloading', { get_local_version: [{ ok: '0.9.0' }] }, async (page) => {
      await h.emit(page, 'download-progress', { progress: 45.2, status: 'Downloading', downloaded: 1610612736, total: 3221225472, speed: 5452595 });
    }],
    ['offline-banner', { get_manifest: [{ err: 'Offline and no cached manifest' }] }, async () => {}],
    ['settings-dialog', { get_manifest: [{ ok: m }, { err: 'Offline and no cached manifest' }] }, async (page) => {
      await page.click('#settings-btn');
    }],
    ['settings-dialog-offline', { get_manifest: [{ err: 'Offline and no cached manifest' }] }, async (page) => {
      await page.click('#settings-btn');
    }],
  ];
  for (const [name, answers, act] of shots) {
    const { page, context } = await h.openPage(env, { answers: { get_manifest: [{ ok: m }], ...answers } });
    if (name !== 'overlay') {
      await page.waitForFunction(() => getComputedStyle(document.getElementById('loading-overlay')).display === 'none');
    }
    await act(page);
    await page.evaluate(() => Promise.all(Array.from(document.images, (img) => img.decode().catch(() => {}))));
    await page.waitForTimeout(1200); // background and carousel transitions
    await page.screenshot({ path: path.join(out, name + '.png'), omitBackground: true });
    await context.close();
    console.log(path.join(out, name + '.png'));
  }
  await env.close();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
