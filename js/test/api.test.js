// The functions on the calling thread: the forms of input they take (Buffer, ArrayBuffer,
// views with an offset, ImageData-like objects), what they change and what they only
// read, and the errors for wrong arguments and refused files.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  HalofixError, STATUS, decode, dilate, encodePng, fix, measureHalo, premultiply, version,
} from '../src/index.js';
import { nativeTool, temporaryFolder, testImages, withoutNativeTool } from './support/native.js';

const packageJson = JSON.parse(readFileSync(new URL('../package.json', import.meta.url)));
const sprite = () => testImages().find((file) => file.name === 'png_rgba8.png').bytes;

// An object shaped as the browser's ImageData: width and height are getters.
class ImageDataLike {
  #width;
  #height;
  constructor(data, width, height) {
    this.data = data;
    this.#width = width;
    this.#height = height;
  }
  get width() { return this.#width; }
  get height() { return this.#height; }
}

test('version() is the package\'s version', () => {
  assert.equal(version(), packageJson.version);
});

test('STATUS holds the C API\'s numbers and cannot change', () => {
  assert.equal(STATUS.OK, 0);
  assert.equal(STATUS.TRUNCATED, 7);
  assert.equal(STATUS.CANNOT_SAVE, 10);
  assert.ok(Object.isFrozen(STATUS));
});

test('encoded bytes may come as a Buffer, an ArrayBuffer or any view, offset or not', () => {
  const bytes = sprite();
  const expected = fix(bytes);
  const padded = new Uint8Array(bytes.length + 13).fill(0xEE);
  padded.set(bytes, 7);
  const shared = new SharedArrayBuffer(bytes.length);
  new Uint8Array(shared).set(bytes);
  const forms = {
    Buffer: Buffer.from(bytes),
    'Buffer from the shared pool': Buffer.concat([Buffer.from([1, 2, 3]), bytes]).subarray(3),
    ArrayBuffer: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length),
    'Uint8Array with byteOffset': padded.subarray(7, 7 + bytes.length),
    DataView: new DataView(padded.buffer, 7, bytes.length),
    Uint8ClampedArray: new Uint8ClampedArray(padded.buffer, 7, bytes.length),
    SharedArrayBuffer: shared,
  };
  for (const [form, input] of Object.entries(forms)) {
    assert.deepEqual(fix(input), expected, form);
    assert.deepEqual(decode(input), decode(bytes), form);
  }
  assert.deepEqual([...padded.subarray(0, 7), ...padded.subarray(7 + bytes.length)], new Array(13).fill(0xEE));
});

test('decode() gives an ImageData\'s shape: RGBA bytes in a Uint8ClampedArray, and the file\'s channels', () => {
  const image = decode(sprite());
  assert.ok(image.data instanceof Uint8ClampedArray);
  assert.deepEqual([image.width, image.height, image.channels], [45, 37, 4]);
  assert.equal(image.data.length, 45 * 37 * 4);
  const grey = decode(testImages().find((file) => file.name === 'png_grey8.png').bytes);
  assert.equal(grey.channels, 1);
});

test('dilate() and premultiply() change an ImageData-like image in place and return it; only its own bytes', () => {
  const { data, width, height } = decode(sprite());
  const backing = new Uint8ClampedArray(data.length + 8).fill(0x55);
  backing.set(data, 4);
  const image = new ImageDataLike(backing.subarray(4, 4 + data.length), width, height);
  assert.equal(dilate(image, { radius: 'all' }), image);
  assert.notDeepEqual(image.data, data);
  assert.ok(image.data.every((value, i) => i % 4 !== 3 || value === data[i]), 'alpha never changes');
  const copy = { data: data.slice(), width, height };
  dilate(copy, { radius: 'all' });
  assert.deepEqual(image.data, copy.data);
  assert.equal(premultiply(image), image);
  assert.ok(image.data.every((value, i) => i % 4 === 3 || value <= copy.data[i]));
  assert.deepEqual([...backing.subarray(0, 4), ...backing.subarray(4 + data.length)], new Array(8).fill(0x55));
});

test('pixels may be a Buffer or Uint8Array as well', () => {
  const { data, width, height } = decode(sprite());
  const clamped = dilate({ data: data.slice(), width, height }).data;
  const buffer = Buffer.from(data);
  assert.deepEqual(new Uint8ClampedArray(dilate({ data: buffer, width, height }).data), clamped);
  const plain = new Uint8Array(data);
  assert.deepEqual(new Uint8ClampedArray(dilate({ data: plain, width, height }).data), clamped);
});

test('encodePng() only reads the pixels, and its PNG decodes to them at every level', () => {
  const image = dilate(decode(sprite()), { fill: 'smooth' });
  const before = image.data.slice();
  for (const compress of ['fast', 'default', 'small']) {
    const png = encodePng(image, { compress });
    assert.deepEqual([...png.subarray(1, 4)], [0x50, 0x4E, 0x47], compress);
    assert.deepEqual(decode(png).data, before, compress);
  }
  assert.deepEqual(image.data, before);
});

test('a refused file is a HalofixError with the tool\'s message, status and status text', () => {
  const bytes = sprite();
  const cases = [
    [bytes.subarray(0, 300), 'truncated', STATUS.TRUNCATED, 'truncated'],
    [new TextEncoder().encode('not a picture at all'), 'not an image this tool reads', STATUS.NOT_AN_IMAGE],
    [new Uint8Array(0), 'not an image this tool reads', STATUS.NOT_AN_IMAGE],
    [testImages().find((file) => file.name === 'bad_png_huge.png').bytes, 'invalid image size (60000,60000)', STATUS.TOO_LARGE],
  ];
  for (const [input, message, status] of cases) {
    for (const call of [decode, fix]) {
      assert.throws(() => call(input), (error) => {
        assert.ok(error instanceof HalofixError && error instanceof Error);
        assert.equal(error.name, 'HalofixError');
        assert.equal(error.message, message);
        assert.equal(error.status, status);
        assert.equal(typeof error.statusText, 'string');
        assert.ok(error.statusText.length > 0);
        return true;
      }, `${call.name}: ${message}`);
    }
  }
});

test('pixels libpng cannot write are a HalofixError too: wider than 1,000,000', () => {
  assert.throws(() => encodePng({ data: new Uint8Array(1000001 * 4), width: 1000001, height: 1 }),
    (error) => error instanceof HalofixError && error.status === STATUS.ENCODE_FAILED && /^libpng: /.test(error.message));
});

test('wrong arguments are a TypeError or RangeError that names what is wrong', () => {
  const image = decode(sprite());
  const cases = [
    [() => decode('in.png'), TypeError, /^bytes must be a Uint8Array, an ArrayBuffer or another ArrayBuffer view, got string$/],
    [() => fix([1, 2, 3]), TypeError, /^bytes must be .* got Array$/],
    [() => fix(sprite(), 'small'), TypeError, /^options must be an object, got string$/],
    [() => fix(sprite(), { compres: 'small' }), TypeError, /^unknown option 'compres' \(known: premul, radius, fill, compress, strip\)$/],
    [() => fix(sprite(), { compress: 'best' }), RangeError, /^compress must be 'fast', 'default' or 'small', got 'best'$/],
    [() => fix(sprite(), { compress: 9 }), TypeError, /^compress must be a string, got number$/],
    [() => fix(sprite(), { radius: 0 }), RangeError, /^radius must be an integer from 1 to 65535 or 'all', got 0$/],
    [() => fix(sprite(), { radius: 65536 }), RangeError, /got 65536$/],
    [() => fix(sprite(), { radius: 2.5 }), TypeError, /^radius must be an integer .* got 2\.5$/],
    [() => fix(sprite(), { radius: 'some' }), RangeError, /got 'some'$/],
    [() => fix(sprite(), { radius: '8' }), RangeError, /got '8'$/],
    [() => fix(sprite(), { fill: 'blur' }), RangeError, /^fill must be 'mean' or 'smooth', got 'blur'$/],
    [() => fix(sprite(), { premul: 1 }), TypeError, /^premul must be true or false, got 1$/],
    [() => fix(sprite(), { strip: 'yes' }), TypeError, /^strip must be true or false, got 'yes'$/],
    [() => fix(sprite(), { premul: true, radius: 4 }), TypeError, /^radius applies to dilate only, not to premul$/],
    [() => fix(sprite(), { premul: true, fill: 'mean' }), TypeError, /^fill applies to dilate only, not to premul$/],
    [() => dilate(null), TypeError, /^image must be an object \{ data, width, height \}, such as an ImageData, got null$/],
    [() => dilate({ ...image, data: Array.from(image.data) }), TypeError, /^image\.data must be a Uint8Array or Uint8ClampedArray of RGBA pixels, got Array$/],
    [() => dilate({ ...image, data: new Uint16Array(image.data.length) }), TypeError, /got Uint16Array$/],
    [() => dilate({ ...image, width: '45' }), TypeError, /^image\.width must be an integer, got '45'$/],
    [() => dilate({ ...image, height: 0 }), RangeError, /^image\.height must be from 1 to 16777216, got 0$/],
    [() => premultiply({ ...image, width: 44 }), RangeError, /^image\.data holds 6660 bytes; 44 × 37 RGBA pixels are 6512$/],
    [() => encodePng({ ...image, data: image.data.subarray(4) }), RangeError, /^image\.data holds 6656 bytes/],
    [() => dilate(image, { radius: 'all', fill: 'smooth', extra: 1 }), TypeError, /^unknown option 'extra' \(known: radius, fill\)$/],
    [() => encodePng(image, { compress: 'tiny' }), RangeError, /^compress must be 'fast', 'default' or 'small', got 'tiny'$/],
  ];
  for (const [call, type, message] of cases) {
    assert.throws(call, (error) => error instanceof type && message.test(error.message), call.toString());
  }
});

test('options left out, null or undefined are the command line\'s defaults', () => {
  const bytes = sprite();
  const expected = fix(bytes, { radius: 1, fill: 'mean', compress: 'default', premul: false, strip: false });
  assert.deepEqual(fix(bytes), expected);
  assert.deepEqual(fix(bytes, null), expected);
  assert.deepEqual(fix(bytes, { radius: undefined, fill: null }), expected);
  // -fill smooth without -radius fills every pixel, with -radius N only N out.
  assert.deepEqual(fix(bytes, { fill: 'smooth' }), fix(bytes, { fill: 'smooth', radius: 'all' }));
  assert.notDeepEqual(fix(bytes, { fill: 'smooth' }), fix(bytes, { fill: 'smooth', radius: 2 }));
});

test('measureHalo() gives the native tool\'s -measure figures, to the last bit', { skip: withoutNativeTool }, () => {
  const folder = temporaryFolder();
  const art = path.join(folder, 'art');
  mkdirSync(art);
  const files = testImages().filter((file) => !file.refused && file.name.endsWith('.png')).slice(0, 6);
  for (const file of files) {
    writeFileSync(path.join(art, file.name), file.bytes);
  }
  const run = spawnSync(nativeTool, ['-json', '-measure', '-radius', '3', '-o', path.join(folder, 'out'), art], {
    encoding: 'utf8',
  });
  const records = run.stdout.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
  assert.equal(records.length, files.length, run.stderr);
  for (const record of records) {
    const original = decode(readFileSync(record.input));
    const result = decode(readFileSync(record.output));
    const scales = ['2', '4', '8', '16'];
    assert.deepEqual(measureHalo(original, original), scales.map((s) => record.halo_before[s]), record.input);
    assert.deepEqual(measureHalo(original, result), scales.map((s) => record.halo_after[s]), record.input);
  }
});

test('measureHalo() only reads, takes ImageData, and refuses images of two sizes', () => {
  const image = decode(sprite());
  const before = image.data.slice();
  const dilated = dilate({ ...image, data: image.data.slice() }, { radius: 'all' });
  const figures = measureHalo(new ImageDataLike(image.data, image.width, image.height), dilated);
  assert.equal(figures.length, 4);
  assert.ok(figures.every((figure) => Number.isFinite(figure) && figure >= 0));
  assert.deepEqual(image.data, before);
  assert.throws(() => measureHalo(image, { ...image, width: 1, height: image.data.length / 4 }),
    (error) => error instanceof RangeError && /^original and result must be the same size/.test(error.message));
  assert.throws(() => measureHalo(image, null), (error) => error instanceof TypeError && /^result must be an object/.test(error.message));
  const opaque = { data: new Uint8Array(64).fill(255), width: 4, height: 4 };
  assert.deepEqual(measureHalo(opaque, opaque), [0, 0, 0, 0]);
});
