// The progress display's size and speed texts: thresholds, units and rounding
// (nearest decimal of the exact value, an exact half going up).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const KB = 1024;
const MB = 1048576;
const GB = 1073741824;

const SIZES = [
  [0, '0 B'],
  [1023, '1023 B'],
  [1024, '1 KB'],
  [1536, '2 KB'], // exact half goes up
  [2.5 * KB, '3 KB'],
  [MB - 1, '1024 KB'], // no unit change below the threshold
  [MB, '1.0 MB'],
  [1.25 * MB, '1.3 MB'],
  [1.5 * MB, '1.5 MB'],
  [GB - 1, '1024.0 MB'],
  [GB, '1.00 GB'],
  [1.125 * GB, '1.13 GB'],
  [3 * GB, '3.00 GB'],
  [2048 * GB, '2048.00 GB'], // nothing above GB
];

const SPEEDS = [
  [0, '0 B/s'],
  [512.5, '513 B/s'],
  [1023.4, '1023 B/s'],
  [1023.9, '1024 B/s'],
  [KB, '1 KB/s'],
  [2.5 * KB, '3 KB/s'],
  [154 * KB, '154 KB/s'],
  [MB - 1, '1024 KB/s'],
  [MB, '1.0 MB/s'],
  [5.2 * MB, '5.2 MB/s'],
  [1.25 * MB, '1.3 MB/s'],
  [GB, '1024.0 MB/s'],
];

let env;
let opened;
before(async () => {
  env = await h.setup();
  opened = await h.openPage(env);
});
after(async () => {
  await opened.context.close();
  await env.close();
});

test('formatSize and formatSpeed', async () => {
  const results = await opened.page.evaluate(
    ([sizes, speeds]) => ({
      sizes: sizes.map(([value]) => formatSize(value)),
      speeds: speeds.map(([value]) => formatSpeed(value)),
    }),
    [SIZES, SPEEDS]
  );
  assert.deepEqual(
    SIZES.map(([value], i) => [value, results.sizes[i]]),
    SIZES.map(([value, text]) => [value, text])
  );
  assert.deepEqual(
    SPEEDS.map(([value], i) => [value, results.speeds[i]]),
    SPEEDS.map(([value, text]) => [value, text])
  );
});
