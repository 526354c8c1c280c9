// The page's own modules on Node: how outputs are named and how mip levels are made.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFile, mkdtemp, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { outputPath } from '../page/files.js';
import { halved, mipChain, pyramid, unpremultiplied } from '../page/mips.js';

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
  // Only the last dot of the file's name counts; a folder given names its files from
  // within it, as `halofix -o out art` does.
  assert.equal(outputPath('art/v1.2/sprite'), 'art/v1.2/sprite.png');
  assert.equal(outputPath('art/icons/pair.tga', 'art'), 'icons/pair.png');
  assert.equal(outputPath('art/a.png', 'art'), 'a.png');
  assert.equal(outputPath('artwork/a.png', 'art'), 'artwork/a.png');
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

test('the levels shown: every one of an image up to 8192², a larger one from the first of 4096² or less', () => {
  const cases = [
    { name: 'a sprite', width: 96, height: 64, first: 0, sizes: ['96×64', '48×32', '24×16', '12×8', '6×4'] },
    { name: 'a tall strip', width: 4, height: 4096, first: 0, count: 5 },
    { name: 'an atlas just over 8192²', width: 8193, height: 8192, first: 1, count: 4 },
  ];
  for (const { name, width, height, first, sizes, count } of cases) {
    // A view of the pixels is enough: nothing kept refers to them.
    const data = new Uint8ClampedArray(width * height * 4).fill(7);
    const made = pyramid({ data, width, height });
    assert.equal(made.first, first, name);
    if (sizes) assert.deepEqual(made.levels.map((level) => `${level.width}×${level.height}`), sizes, name);
    if (count) assert.ok(made.levels.length >= count, `${name}: ${made.levels.length} levels`);
    assert.ok(made.levels.every((level) => level.data !== data), `${name}: a level refers to the pixels given`);
  }
  const opaque = pyramid(image(2, 1, [[10, 20, 30, 0], [40, 50, 60, 128]]), { opaque: true }).levels[0];
  assert.deepEqual([...opaque.data], [10, 20, 30, 255, 40, 50, 60, 255]);
});
