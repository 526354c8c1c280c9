// fix() against the native tool: the same PNG bytes for every kind of input file, with
// every operation, fill, radius and compression level, chunks kept or stripped; and the
// same message for every file the tool refuses.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { HalofixError, STATUS, fix } from '../src/index.js';
import {
  corpusMaker, equalBytes, nativeBatch, nativeCorpus, testImages, withoutNativeTool,
} from './support/native.js';

const operations = [
  { args: [], options: {} },
  { args: ['-radius', '4'], options: { radius: 4 } },
  { args: ['-radius', 'all'], options: { radius: 'all' } },
  { args: ['-fill', 'smooth'], options: { fill: 'smooth' } },
  { args: ['-radius', '3', '-fill', 'smooth'], options: { radius: 3, fill: 'smooth' } },
  { args: ['-premul'], options: { premul: true } },
];
const cases = [];
for (const compress of ['fast', 'default', 'small']) {
  for (const { args, options } of operations) {
    cases.push({ args: [...args, '-compress', compress], options: { ...options, compress } });
  }
}
cases.push({ args: ['-strip'], options: { strip: true } });
cases.push({ args: ['-premul', '-compress', 'small', '-strip'], options: { premul: true, compress: 'small', strip: true } });

for (const { args, options } of cases) {
  test(`fix(bytes, ${JSON.stringify(options)}) writes what halofix ${args.join(' ')} writes`, { skip: withoutNativeTool }, () => {
    const files = testImages().filter((file) => !file.refused);
    const native = nativeBatch(args, files);
    assert.equal(native.status, 0, native.stderr);
    const differing = files.filter((file) => !equalBytes(fix(file.bytes, options), native.outputs.get(file.name)));
    assert.deepEqual(differing.map((file) => file.name), []);
  });
}

test('the chunks the tool keeps are in fix()\'s output, and strip drops them', () => {
  const file = testImages().find((image) => image.name === 'meta_rgba.png');
  const kinds = (png) => {
    const found = [];
    for (let at = 8; at < png.length; at += 12 + new DataView(png.buffer, png.byteOffset + at).getUint32(0)) {
      found.push(String.fromCharCode(...png.subarray(at + 4, at + 8)));
    }
    return found;
  };
  assert.deepEqual(kinds(fix(file.bytes)), [
    'IHDR', 'gAMA', 'cHRM', 'iCCP', 'pHYs', 'oFFs', 'tEXt', 'zTXt', 'iTXt', 'prVt', 'IDAT', 'tEXt', 'eXIf', 'IEND',
  ]);
  assert.deepEqual(kinds(fix(file.bytes, { strip: true })), ['IHDR', 'IDAT', 'IEND']);
});

const statusOfMessage = [
  [/^truncated$/, STATUS.TRUNCATED],
  [/^not an image this tool reads$/, STATUS.NOT_AN_IMAGE],
  [/^invalid image size \(\d+,\d+\)$/, STATUS.TOO_LARGE],
  [/^damaged or unsupported image data$/, STATUS.DAMAGED],
];

test('a refused file fails with the tool\'s message and the matching status', { skip: withoutNativeTool }, () => {
  const files = testImages().filter((file) => file.refused);
  const native = nativeBatch([], files);
  assert.equal(native.status, 1);
  for (const file of files) {
    const message = native.errors.get(file.name);
    assert.ok(message, `the tool says nothing about ${file.name}:\n${native.stderr}`);
    const expected = statusOfMessage.find(([pattern]) => pattern.test(message));
    assert.ok(expected, `unexpected message for ${file.name}: ${message}`);
    assert.throws(() => fix(file.bytes), (error) => {
      assert.ok(error instanceof HalofixError, `${file.name}: ${error}`);
      assert.equal(error.message, message, file.name);
      assert.equal(error.status, expected[1], file.name);
      return true;
    });
  }
});

test('on the native tests\' seed, hostile and PNG layout corpus, the tool\'s bytes or its message', {
  skip: withoutNativeTool || (existsSync(corpusMaker) ? false
    : `no ${corpusMaker}: build it first (cmake --build build/release --target halofix_make_corpus)`),
}, () => {
  // Files whose names differ only in extension would land on one output: one batch each.
  const batches = [];
  for (const file of nativeCorpus()) {
    const stem = path.parse(file.name).name;
    let batch = batches.find((files) => !files.some((other) => path.parse(other.name).name === stem));
    if (batch === undefined) batches.push(batch = []);
    batch.push(file);
  }
  const differing = [];
  for (const [args, options] of [[[], {}], [['-compress', 'small', '-fill', 'smooth'], { compress: 'small', fill: 'smooth' }]]) {
    for (const files of batches) {
      const native = nativeBatch(args, files);
      for (const file of files) {
        let mine;
        try {
          mine = fix(file.bytes, options);
        } catch (error) {
          mine = error.message;
        }
        const expected = native.outputs.get(file.name) ?? native.errors.get(file.name);
        const same = typeof mine === 'string' ? mine === expected : expected !== undefined && typeof expected !== 'string' && equalBytes(mine, expected);
        if (!same) differing.push(`${file.name} ${args.join(' ')}: ${typeof mine === 'string' ? mine : 'a PNG'}`);
      }
    }
  }
  assert.deepEqual(differing, []);
});
