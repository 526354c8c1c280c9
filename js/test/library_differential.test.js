// decode(), dilate(), premultiply() and encodePng() against the native library through its
// Python module: the same pixels, channels and PNG bytes for every test image, and the
// same message for every file it refuses.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import { HalofixError, decode, dilate, encodePng, premultiply } from '../src/index.js';
import { pythonJson, testImages, withoutPythonModule } from './support/native.js';

const dilations = [
  ['dilate', {}],
  ['dilate radius 4', { radius: 4 }],
  ['dilate radius all', { radius: 'all' }],
  ['dilate smooth', { fill: 'smooth' }],
  ['dilate smooth radius 3', { radius: 3, fill: 'smooth' }],
];
const levels = ['fast', 'default', 'small'];

// For each file: the digest of what each call gives, or the error it raises.
const nativeScript = `
import hashlib, json, sys
import halofix
dilations = ${JSON.stringify(dilations)}
levels = ${JSON.stringify(levels)}
digest = lambda data: hashlib.sha256(data).hexdigest()
results = {}
for name, path in json.load(sys.stdin):
    try:
        pixels, channels = halofix.decode(open(path, 'rb').read())
    except halofix.Error as error:
        results[name] = {'error': str(error)}
        continue
    result = {'decode': digest(pixels.tobytes()), 'channels': channels}
    for label, options in dilations:
        result[label] = digest(halofix.dilate(pixels.copy(), **options).tobytes())
    result['premultiply'] = digest(halofix.premultiply(pixels.copy()).tobytes())
    for level in levels:
        result['encodePng ' + level] = digest(halofix.encode_png(pixels, compress=level))
    results[name] = result
print(json.dumps(results))
`;

function digest(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

function wasmResults(file) {
  let image;
  try {
    image = decode(file.bytes);
  } catch (error) {
    assert.ok(error instanceof HalofixError, `${file.name}: ${error}`);
    return { error: error.message };
  }
  const copy = () => ({ ...image, data: image.data.slice() });
  const result = { decode: digest(image.data), channels: image.channels };
  for (const [label, options] of dilations) {
    result[label] = digest(dilate(copy(), options).data);
  }
  result.premultiply = digest(premultiply(copy()).data);
  for (const level of levels) {
    result[`encodePng ${level}`] = digest(encodePng(image, { compress: level }));
  }
  return result;
}

test('every call gives what the native library gives, on every test image', { skip: withoutPythonModule }, () => {
  const files = testImages();
  const native = pythonJson(nativeScript, files.map((file) => [file.name, file.path]));
  const differing = [];
  for (const file of files) {
    const mine = wasmResults(file);
    assert.equal(file.refused, 'error' in mine, `${file.name}: ${JSON.stringify(mine)}`);
    for (const [call, expected] of Object.entries(native[file.name])) {
      if (mine[call] !== expected) differing.push(`${file.name}: ${call}: ${mine[call]} ≠ ${expected}`);
    }
  }
  assert.deepEqual(differing, []);
});
