// The page's own modules on Node: how outputs are named and how mip levels are made.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFile, mkdtemp, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { outputPath } from '../page/files.js';
import { halved, mipChain, unpremultiplied } from '../page/mips.js';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

test('outputs are named as batch mode names them', async () => {
  const names = ['a.tga', 'b.PNG', 'no-extension', 'f.tar.tga', '.g.png', 'h.jpeg'];
  const folder = await mkdtemp(path.join(tmpdir(), 'halofix-names-'));
  try {
    for (const name of names) await copyFile(path.join(repo, 'samples/leaf.png'), path.join(folder, name));
    const run = spawnSync(path.join(repo, 'build/release/halofix'), ['-q', '-o', 'out', ...names], { cwd: folder, encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(names.map(outputPath).sort(), (await readdir(path.join(folder, 'out'))).sort());
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
  // In a picked folder the path is kept, and only the last dot of the file's name counts.
  assert.equal(outputPath('art/v1.2/sprite'), 'art/v1.2/sprite.png');
  assert.equal(outputPath('art/icons/pair.tga'), 'art/icons/pair.png');
});

function image(width, height, pixels) {
  return { width, height, data: Uint8ClampedArray.from(pixels.flat()) };
}

test('a mip level is the rounded mean of each 2 × 2 block, alpha straight', () => {
  const cases = [
    {
      name: 'a visible texel beside transparent black darkens the mean',
      input: image(2, 2, [[200, 100, 50, 255], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]),
      expected: image(1, 1, [[50, 25, 13, 64]]),
    },
    {
      name: 'an odd last column and row are left out',
      input: image(3, 3, [[4, 4, 4, 4], [8, 8, 8, 8], [99, 99, 99, 99], [4, 4, 4, 4], [8, 8, 8, 8], [99, 99, 99, 99], [99, 99, 99, 99], [99, 99, 99, 99], [99, 99, 99, 99]]),
      expected: image(1, 1, [[6, 6, 6, 6]]),
    },
    {
      name: 'a side of 1 stays 1',
      input: image(1, 4, [[10, 0, 0, 255], [20, 0, 0, 255], [30, 0, 0, 255], [41, 0, 0, 255]]),
      expected: image(1, 2, [[15, 0, 0, 255], [36, 0, 0, 255]]),
    },
  ];
  for (const { name, input, expected } of cases) {
    assert.deepEqual(halved(input), expected, name);
  }
  const chain = mipChain(image(16, 4, new Array(64).fill([1, 2, 3, 4])), 4);
  assert.deepEqual(chain.map(({ width, height }) => `${width}×${height}`), ['16×4', '8×2', '4×1', '2×1', '1×1']);
});

test('premultiplied texels are drawn as the straight colour they stand for', () => {
  assert.deepEqual(unpremultiplied(image(3, 1, [[100, 50, 0, 128], [0, 0, 0, 0], [255, 255, 255, 255]])),
    image(3, 1, [[199, 100, 0, 128], [0, 0, 0, 0], [255, 255, 255, 255]]));
});
