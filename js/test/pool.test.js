// createPool(): the same results as the functions on the calling thread, from several
// workers at once, without blocking the caller; errors crossing back as their own types;
// close() and terminate(); workers that crash, run out of memory or cannot start.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import {
  HalofixError, STATUS, createPool, decode, dilate, encodePng, fix, measureHalo, premultiply,
} from '../src/index.js';
import { jobOptionsOf } from '../src/arguments.js';
import { createPool as createPoolWith } from '../src/pool.js';
import { testImages } from './support/native.js';

const goodFiles = () => testImages().filter((file) => !file.refused);
const named = (name) => testImages().find((file) => file.name === name);
const supportUrl = (name) => new URL(`./support/${name}`, import.meta.url);

test('every operation gives what it gives on the calling thread, several jobs at once', async () => {
  const pool = createPool({ size: 2 });
  try {
    const files = goodFiles();
    const options = [{}, { compress: 'small' }, { premul: true, compress: 'fast' }, { fill: 'smooth', strip: true }];
    const pngs = await Promise.all(files.map((file, i) => pool.fix(file.bytes, options[i % options.length])));
    files.forEach((file, i) => assert.deepEqual(pngs[i], fix(file.bytes, options[i % options.length]), file.name));

    const decoded = await Promise.all(files.map((file) => pool.decode(file.bytes)));
    files.forEach((file, i) => assert.deepEqual(decoded[i], decode(file.bytes), file.name));

    const image = decode(named('meta_rgba.png').bytes);
    const jobs = [
      [(copy) => pool.dilate(copy, { radius: 'all' }), (copy) => dilate(copy, { radius: 'all' })],
      [(copy) => pool.dilate(copy, { fill: 'smooth', radius: 3 }), (copy) => dilate(copy, { fill: 'smooth', radius: 3 })],
      [(copy) => pool.premultiply(copy), (copy) => premultiply(copy)],
    ];
    for (const [inPool, here] of jobs) {
      const mine = { ...image, data: image.data.slice() };
      assert.equal(await inPool(mine), mine, 'the same image comes back, changed in place');
      assert.deepEqual(mine.data, here({ ...image, data: image.data.slice() }).data);
    }
    for (const compress of ['fast', 'default', 'small']) {
      assert.deepEqual(await pool.encodePng(image, { compress }), encodePng(image, { compress }));
    }
    const dilated = dilate({ ...image, data: image.data.slice() }, { radius: 'all' });
    assert.deepEqual(await pool.measureHalo(image, dilated), measureHalo(image, dilated));
  } finally {
    await pool.close();
  }
});

test('the caller\'s buffers stay usable: inputs are copied, results are its own', async () => {
  const pool = createPool({ size: 1 });
  try {
    // A Buffer from Node's shared pool: transferring its memory would take the pool away.
    const original = named('png_rgba8.png').bytes;
    const bytes = Buffer.concat([Buffer.from('x'), original]).subarray(1);
    const png = await pool.fix(bytes);
    assert.deepEqual(bytes, original);
    assert.equal(png.byteOffset, 0);
    assert.equal(png.buffer.byteLength, png.length);
    const image = decode(bytes);
    const before = image.data.slice();
    await pool.encodePng(image);
    assert.deepEqual(image.data, before);
  } finally {
    await pool.close();
  }
});

test('a large image is worked on while the caller\'s thread goes on', async () => {
  const pool = createPool({ size: 1 });
  try {
    const bytes = named('large_rgba.png').bytes;
    await pool.decode(named('png_grey8.png').bytes); // the worker started
    let ticks = 0;
    const timer = setInterval(() => { ticks += 1; }, 1);
    const png = await pool.fix(bytes, { compress: 'small', radius: 'all' });
    clearInterval(timer);
    assert.ok(ticks >= 3, `the caller's timers ran ${ticks} times during the job`);
    assert.deepEqual(png, fix(bytes, { compress: 'small', radius: 'all' }));
  } finally {
    await pool.close();
  }
});

test('errors come back as HalofixError, TypeError and RangeError, as rejections', async () => {
  const pool = createPool({ size: 2 });
  try {
    await assert.rejects(pool.fix(named('bad_png_cut_in_data.png').bytes), (error) => {
      assert.ok(error instanceof HalofixError);
      assert.equal(error.message, 'truncated');
      assert.equal(error.status, STATUS.TRUNCATED);
      assert.equal(error.statusText, 'truncated');
      return true;
    });
    await assert.rejects(pool.decode(named('bad_png_huge.png').bytes),
      (error) => error instanceof HalofixError && error.status === STATUS.TOO_LARGE && error.message === 'invalid image size (60000,60000)');
    const image = decode(named('png_rgba8.png').bytes);
    const wrong = [
      () => pool.fix('in.png'),
      () => pool.fix(image.data, { radius: -1 }),
      () => pool.decode(42),
      () => pool.dilate({ ...image, width: 3 }),
      () => pool.dilate(image, { fill: 'blurry' }),
      () => pool.premultiply(undefined),
      () => pool.encodePng(image, { level: 9 }),
    ];
    for (const call of wrong) {
      let promise;
      assert.doesNotThrow(() => { promise = call(); }, 'fails as a rejection, not a throw');
      await assert.rejects(promise, (error) => error instanceof TypeError || error instanceof RangeError, call.toString());
    }
    // The workers are still good after all that.
    assert.deepEqual(await pool.fix(named('png_rgba8.png').bytes), fix(named('png_rgba8.png').bytes));
  } finally {
    await pool.close();
  }
});

test('the size is the cores available unless given, and is checked', async () => {
  const pool = createPool();
  assert.equal(pool.size, os.availableParallelism ? os.availableParallelism() : os.cpus().length);
  await pool.close();
  assert.equal(createPool({ size: 3 }).size, 3);
  assert.throws(() => createPool({ size: 0 }), RangeError);
  assert.throws(() => createPool({ size: 1.5 }), TypeError);
  assert.throws(() => createPool({ size: '4' }), TypeError);
  assert.throws(() => createPool({ workers: 4 }), /^TypeError: unknown option 'workers' \(known: size\)$/);
});

test('close() lets the jobs given finish and refuses later ones; terminate() ends them', async () => {
  const pool = createPool({ size: 1 });
  const bytes = named('png_rgba8.png').bytes;
  const given = [pool.fix(bytes), pool.fix(bytes, { compress: 'small' }), pool.decode(bytes)];
  const closed = pool.close();
  await assert.rejects(pool.fix(bytes), /^Error: the halofix pool is closed$/);
  const results = await Promise.all(given);
  assert.deepEqual(results[1], fix(bytes, { compress: 'small' }));
  await closed;
  assert.equal(await pool.close(), undefined, 'closing again is fine');

  const other = createPool({ size: 1 });
  const cut = Promise.allSettled([other.fix(bytes), other.fix(bytes), other.decode(bytes)]);
  await other.terminate();
  for (const job of await cut) {
    assert.equal(job.status, 'rejected');
    assert.match(String(job.reason), /^Error: the halofix pool was terminated$/);
  }
  await assert.rejects(other.decode(bytes), /closed/);
});

test('a pool does not keep Node running, closed or only idle', () => {
  const file = named('png_rgba8.png').path;
  for (const how of ['close', 'idle']) {
    const run = spawnSync(process.execPath, [fileURLToPath(supportUrl('pool_exit_script.js')), how, file], {
      encoding: 'utf8', timeout: 60000,
    });
    assert.equal(run.signal, null, `${how}: the process had to be killed`);
    assert.equal(run.status, 0, `${how}: ${run.stderr}`);
    assert.match(run.stdout, /^\d+ \d+\n$/);
  }
});

test('a worker that exits or throws fails its job, and the pool goes on with another', async () => {
  const pool = createPoolWith({ size: 1 }, supportUrl('misbehaving_worker.js'));
  const order = (text) => pool.decode(new TextEncoder().encode(text));
  try {
    assert.equal(await order('echo'), 'echo');
    await assert.rejects(order('exit'), /^Error: halofix worker stopped: the worker ended with exit code 3$/);
    assert.equal(await order('echo again'), 'echo again');
    const waiting = order('after the crash');
    await assert.rejects(order('throw'), /^Error: halofix worker stopped: thrown where nothing catches it$/);
    assert.equal(await waiting, 'after the crash');
  } finally {
    await pool.close();
  }
});

test('a worker that runs out of memory fails its job with the reason, and the pool goes on', () => {
  const run = spawnSync(process.execPath, ['--max-old-space-size=64', fileURLToPath(supportUrl('pool_oom_script.js'))], {
    encoding: 'utf8', timeout: 120000,
  });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), {
    failed: 'halofix worker stopped: Worker terminated due to reaching memory limit: JS heap out of memory',
    code: 'ERR_WORKER_OUT_OF_MEMORY',
    after: 'after it',
  });
});

test('a worker that cannot start or be created fails the jobs waiting for it rather than leaving them hanging', async () => {
  const pool = createPoolWith({ size: 2 }, supportUrl('unstartable_worker.js'));
  const jobs = [1, 2, 3].map(() => pool.decode(new Uint8Array(4)));
  for (const job of jobs) {
    await assert.rejects(job, /^Error: halofix worker could not start: cannot load the library here$/);
  }
  await pool.close();
  // Nor when the worker cannot even be created.
  const uncreatable = createPoolWith({ size: 1 }, 'no such module');
  await assert.rejects(uncreatable.decode(new Uint8Array(4)), /^Error: halofix worker could not start: /);
  await uncreatable.close();
});

test('a job reports its steps, and an AbortSignal takes it out of the queue or ends its worker', async () => {
  const pool = createPool({ size: 1 });
  const small = named('png_rgba8.png').bytes;
  const large = named('large_rgba.png').bytes;
  try {
    const steps = [];
    const onProgress = ({ step }) => steps.push(step);
    await pool.fix(small, {}, { onProgress });
    await pool.fix(small, { premul: true }, { onProgress });
    await pool.decode(small, { onProgress });
    assert.deepEqual(steps, ['started', 'decode', 'dilate', 'encode', 'started', 'decode', 'premultiply', 'encode', 'started']);

    const reason = new Error('not wanted any more');
    await assert.rejects(pool.fix(small, {}, { signal: AbortSignal.abort(reason) }), (error) => error === reason);
    // Running: its worker ends; waiting: it leaves the queue; the pool goes on.
    const running = new AbortController();
    const waiting = new AbortController();
    let started;
    const startedNow = new Promise((resolve) => { started = resolve; });
    const first = pool.fix(large, { compress: 'small', radius: 'all' }, {
      signal: running.signal, onProgress: ({ step }) => step === 'decode' && started(),
    });
    const second = assert.rejects(pool.fix(small, {}, { signal: waiting.signal }), { name: 'AbortError' });
    const third = pool.fix(small);
    waiting.abort();
    await startedNow;
    running.abort();
    await assert.rejects(first, { name: 'AbortError' });
    await second;
    assert.deepEqual(await third, fix(small));
    assert.throws(() => jobOptionsOf({ signal: 'stop' }), /^TypeError: signal must be an AbortSignal, got string$/);
    await assert.rejects(pool.fix(small, {}, { onProgress: 1 }), /^TypeError: onProgress must be a function, got number$/);
    await assert.rejects(pool.decode(small, { cancel: true }), /^TypeError: unknown option 'cancel' \(known: signal, onProgress\)$/);
  } finally {
    await pool.close();
  }
});
