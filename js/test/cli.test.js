// The command line on Node (bin/halofix.js) against the native tool: the same command
// lines on two copies of one generated tree, compared byte for byte in what they print,
// their exit status and every file they leave. The native tool is built by the project's
// test command (../build/release/halofix from js/).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync, cpSync, existsSync, linkSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync,
  realpathSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { keepShard, stableHash } from '../src/cli/batch_plan.js';
import { progressLine } from '../src/cli/progress.js';

const JS_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const NATIVE = resolve(JS_DIR, '../build/release/halofix');
const NODE_CLI = resolve(JS_DIR, 'bin/halofix.js');
const asRoot = process.getuid?.() === 0;

// ---- Images, made here --------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// An 8-bit PNG of `channels` (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA) with `pixel(x, y)`
// giving each pixel's samples; `chunks` go before the image data.
function makePng(width, height, channels, pixel, chunks = []) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = { 1: 0, 2: 4, 3: 2, 4: 6 }[channels];
  const rows = Buffer.alloc(height * (1 + width * channels));
  for (let y = 0, at = 0; y < height; ++y) {
    rows[at++] = 0;
    for (let x = 0; x < width; ++x) {
      for (const sample of pixel(x, y).slice(0, channels)) rows[at++] = sample;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', header),
    ...chunks.map(([type, data]) => pngChunk(type, Buffer.from(data))),
    pngChunk('IDAT', deflateSync(rows, { level: 1 })), pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// A sprite: an opaque disc with a soft rim, and junk colour in the transparent pixels
// around it, which dilation replaces.
function sprite(x, y, seed = 0) {
  const distance = Math.hypot(x - 11, y - 9);
  const alpha = distance < 6 ? 255 : distance < 8 ? 120 : 0;
  return alpha > 0 ? [(x * 23 + seed) & 255, (y * 41) & 255, 200, alpha] : [(x * 7) & 255, 3, (y * 5 + seed) & 255, 0];
}

const spritePng = (seed = 0, chunks = []) => makePng(24, 20, 4, (x, y) => sprite(x, y, seed), chunks);

// Noise, so that compressing it takes a while.
function noisePng(width, height, seed) {
  let state = seed | 1;
  const next = () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return state & 255;
  };
  return makePng(width, height, 4, () => [next(), next(), next(), next() < 128 ? 0 : 255]);
}

// An uncompressed 32-bit TGA, rows bottom up.
function spriteTga(width, height) {
  const header = Buffer.from([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, width & 255, width >> 8, height & 255, height >> 8, 32, 8]);
  const pixels = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const [r, g, b, a] = sprite(x, height - 1 - y, 50);
      pixels.set([b, g, r, a], (y * width + x) * 4);
    }
  }
  return Buffer.concat([header, pixels]);
}

function hugeHeaderPng() {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(60000, 0);
  header.writeUInt32BE(60000, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', header)]);
}

// A PNG whose compressed data is garbage: recognised, but it cannot be decoded.
function damagedPng() {
  const good = spritePng(9);
  const idat = good.indexOf('IDAT') + 4;
  const bad = Buffer.from(good);
  bad.fill(0xff, idat + 2, idat + 40);
  return bad;
}

// ---- The tree both tools run on -----------------------------------------------------

function writeFile(root, name, bytes) {
  mkdirSync(dirname(join(root, name)), { recursive: true });
  writeFileSync(join(root, name), bytes);
}

function makeTemplate(root) {
  const files = {
    'art/a.png': spritePng(1, [['tEXt', 'Comment\0kept unless -strip'], ['pHYs', [0, 0, 11, 19, 0, 0, 11, 19, 1]]]),
    'art/Upper.PNG': spritePng(2),
    'art/opaque.png': makePng(9, 7, 3, (x, y) => [x * 20, y * 30, 90]),
    'art/grey.png': makePng(9, 7, 2, (x, y) => [x * 20, x > y ? 255 : 0]),
    'art/.hidden.png': spritePng(3),
    'art/notes.txt': 'not an image',
    'art/sub/b.tga': spriteTga(13, 11),
    'art/sub/deeper/c.png': spritePng(4),
    'bad/truncated.png': spritePng(5).subarray(0, 120),
    'bad/damaged.png': damagedPng(),
    'bad/not-image.png': 'plain text',
    'bad/huge.png': hugeHeaderPng(),
    'names/a\nb.png': spritePng(6),
    'names/a\\nb.png': spritePng(7),
    'names/tab\tquote\'.png': spritePng(8),
    'names/été ☃.png': spritePng(10),
    'names/-dash.png': spritePng(11),
    'names/sp ace.png': spritePng(12),
    'stream/noise.png': noisePng(200, 150, 3), // more than a pipe's first read
  };
  for (const [name, bytes] of Object.entries(files)) writeFile(root, name, bytes);
}

// Every entry under `root`: its path, kind, mode and content (a hash) or link target.
function snapshot(root) {
  const entries = [];
  const walk = (relative) => {
    for (const name of readdirSync(join(root, relative)).sort()) {
      const path = join(relative, name);
      const info = lstatSync(join(root, path));
      const mode = (info.mode & 0o7777).toString(8);
      if (info.isSymbolicLink()) {
        entries.push(`${path} -> ${readlinkSync(join(root, path))}`);
      } else if (info.isDirectory()) {
        entries.push(`${path}/ ${mode}`);
        walk(path);
      } else if (info.isFile()) {
        const hash = createHash('sha256').update(readFileSync(join(root, path))).digest('hex').slice(0, 16);
        entries.push(`${path} ${mode} ${info.size} ${hash}`);
      } else {
        entries.push(`${path} special ${mode}`);
      }
    }
  };
  walk('');
  return entries;
}

let workRoot;
let template;
let caseNumber = 0;

before(() => {
  assert.ok(existsSync(NATIVE), `the native tool is missing: build it from the repository with
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release && cmake --build build/release --target halofix`);
  workRoot = realpathSync(mkdtempSync(join(tmpdir(), 'halofix-cli-')));
  template = join(workRoot, 'template');
  makeTemplate(template);
});

after(() => {
  rmSync(workRoot, { recursive: true, force: true });
});

// `pipedFile`: standard input is a pipe that the file is written into.
function runTool(tool, args, cwd, pipedFile) {
  const command = tool === 'native' ? [NATIVE, ...args] : [process.execPath, NODE_CLI, ...args];
  const result = pipedFile === undefined
    ? spawnSync(command[0], command.slice(1), { cwd, timeout: 120000 })
    : spawnSync('sh', ['-c', 'cat "$0" | "$@"', pipedFile, ...command], { cwd, timeout: 120000 });
  return { status: result.status, signal: result.signal, stdout: result.stdout.toString(), stderr: result.stderr.toString() };
}

const sortedLines = (text) => text.split('\n').sort();

// Runs both tools on copies of the tree (after `setup` on each) and compares everything.
// `unordered`: files finish in any order with several workers, so the lines are compared
// as sets, the banner first and the totals last.
function differential({ args, setup, pipedFile, unordered = false, status }) {
  const number = ++caseNumber;
  const runs = {};
  for (const tool of ['native', 'node']) {
    const dir = join(workRoot, `${number}-${tool}`);
    cpSync(template, dir, { recursive: true });
    setup?.(dir);
    const result = runTool(tool, args, dir, pipedFile);
    // Absolute paths in messages name each copy's own folder.
    result.stdout = result.stdout.replaceAll(dir, '<dir>');
    result.stderr = result.stderr.replaceAll(dir, '<dir>');
    runs[tool] = { ...result, tree: snapshot(dir) };
    rmSync(dir, { recursive: true, force: true });
  }
  const { native, node } = runs;
  if (status !== undefined) assert.equal(native.status, status, `the native tool's status (the case's own check)\n${native.stderr}`);
  assert.equal(node.status, native.status, `exit status\nnative: ${native.stderr}\nnode: ${node.stderr}`);
  if (unordered) {
    assert.deepEqual(sortedLines(node.stdout), sortedLines(native.stdout), 'standard output, in any order');
    assert.deepEqual(sortedLines(node.stderr), sortedLines(native.stderr), 'standard error, in any order');
    assert.equal(node.stdout.split('\n').at(-2), native.stdout.split('\n').at(-2), 'the totals last');
  } else {
    assert.equal(node.stdout, native.stdout, 'standard output');
    assert.equal(node.stderr, native.stderr, 'standard error');
  }
  assert.deepEqual(node.tree, native.tree, 'the files left');
  return native;
}

// A table of cases, each row a test named after it.
function table(rows) {
  for (const [name, row] of Object.entries(rows)) {
    test(name, () => differential(row));
  }
}

// ---- Single runs --------------------------------------------------------------------

describe('usage, help and bad command lines', () => {
  table({
    'no arguments: the usage': { args: [], status: 0 },
    'one name: the usage': { args: ['art/a.png'], status: 0 },
    '--help': { args: ['--help'], status: 0 },
    '-h after an option': { args: ['-premul', '-h', 'x'], status: 0 },
    '--version': { args: ['--version'], status: 0 },
    'unknown option': { args: ['-x', 'art/a.png', 'out.png'], status: 1 },
    'a lone dash is an option': { args: ['-', 'out.png'], status: 1 },
    '-radius without value': { args: ['-radius'], status: 1 },
    '-radius 0': { args: ['-radius', '0', 'art/a.png', 'out.png'], status: 1 },
    '-radius over the limit': { args: ['-radius', '65536', 'art/a.png', 'out.png'], status: 1 },
    '-radius with a sign': { args: ['-radius', '+3', 'art/a.png', 'out.png'], status: 1 },
    '-fill unknown': { args: ['-fill', 'blur', 'art/a.png', 'out.png'], status: 1 },
    '-compress unknown': { args: ['-compress', 'best', 'art/a.png', 'out.png'], status: 1 },
    '-premul with -radius': { args: ['-premul', '-radius', '2', 'art/a.png', 'out.png'], status: 1 },
    '-premul with -fill': { args: ['-fill', 'smooth', '-premul', 'art/a.png', 'out.png'], status: 1 },
    '-j 0': { args: ['-j', '0', '-o', 'out', 'art'], status: 1 },
    '-j letters': { args: ['-j', 'four', '-o', 'out', 'art'], status: 1 },
    '-j over the limit': { args: ['-j', '1025', '-o', 'out', 'art'], status: 1 },
    '-mem with a unit': { args: ['-mem', '2G', '-o', 'out', 'art'], status: 1 },
    '-mem over the limit': { args: ['-mem', '1073741825', '-o', 'out', 'art'], status: 1 },
    '-shard K = N': { args: ['-shard', '3/3', '-o', 'out', 'art'], status: 1 },
    '-shard not a fraction': { args: ['-shard', '2', '-o', 'out', 'art'], status: 1 },
    '-shard N over the limit': { args: ['-shard', '0/1000000001', '-o', 'out', 'art'], status: 1 },
    '-shard with long zeros': { args: ['-j', '1', '-shard', '00000000000000000001/3', '-o', 'out', 'art'], status: 0 },
    '-shard without batch': { args: ['-shard', '0/2', 'art/a.png', 'out.png'], status: 1 },
    '-o and -inplace': { args: ['-inplace', '-o', 'out', 'art'], status: 1 },
    '-o without value': { args: ['-o'], status: 1 },
    '-o empty': { args: ['-o', '', 'art'], status: 1 },
    'no input files': { args: ['-q', '-o', 'out'], status: 1 },
    'no input files in place': { args: ['-j', '2', '-inplace'], status: 1 },
    'an option among the file names': { args: ['art/a.png', '-o', 'out'], status: 1 },
    '-premul among batch names': { args: ['-o', 'out', 'art', '-premul'], status: 1 },
    '-- then a batch option as a name': { args: ['-o', 'out', '--', '-o'], status: 1 },
  });
});

describe('single run: options', () => {
  const on = (...options) => ({ args: [...options, 'art/a.png', 'out.png'], status: 0 });
  table({
    'dilate (default)': on(),
    '-premul': on('-premul'),
    '-radius 3': on('-radius', '3'),
    '-radius 0003': on('-radius', '0003'),
    '-radius all': on('-radius', 'all'),
    '-fill smooth': on('-fill', 'smooth'),
    '-radius 2 -fill smooth': on('-radius', '2', '-fill', 'smooth'),
    '-fill mean -radius all': on('-fill', 'mean', '-radius', 'all'),
    '-compress fast': on('-compress', 'fast'),
    '-compress small': on('-compress', 'small'),
    '-compress default -strip': on('-compress', 'default', '-strip'),
    '-q': on('-q'),
    '-j 2 and -mem in a single run': on('-j', '2', '-mem', '64'),
    '-premul after the names is ignored': { args: ['art/a.png', 'out.png', '-premul', 'extra'], status: 0 },
    '-premul in the output place is a name': { args: ['art/a.png', '-premul', 'out.png'], status: 0 },
    '-- before a name that starts with -': { args: ['--', 'names/-dash.png', '-out.png'], status: 0 },
  });
});

describe('single run: inputs', () => {
  const from = (input, status) => ({ args: [input, 'out.png'], status });
  table({
    'no alpha channel: a warning': from('art/opaque.png', 0),
    'grey with alpha: a warning': from('art/grey.png', 0),
    'TGA': from('art/sub/b.tga', 0),
    'upper-case extension': from('art/Upper.PNG', 0),
    'a name with a newline': { args: ['names/a\nb.png', 'out\n.png'], status: 0 },
    'a missing file': from('missing.png', 1),
    'a folder': from('art', 1),
    'truncated': from('bad/truncated.png', 1),
    'damaged': from('bad/damaged.png', 1),
    'not an image': from('bad/not-image.png', 1),
    'a header too large': from('bad/huge.png', 1),
    '-q keeps errors': { args: ['-q', 'bad/truncated.png', 'out.png'], status: 1 },
    'a pipe': { args: ['/dev/stdin', 'out.png'], pipedFile: 'art/a.png', status: 0 },
    'a pipe of junk': { args: ['/dev/stdin', 'out.png'], pipedFile: 'bad/not-image.png', status: 1 },
    'a pipe past the header\'s first look': { args: ['-o', 'out', '/dev/stdin'], pipedFile: 'stream/noise.png', status: 0 },
    'an endless device of junk': { args: ['/dev/zero', 'out.png'], status: 1 },
    'a socket, which cannot be opened by name': { args: ['/dev/stdin', 'out.png'], status: 1 },
  });
});

describe('single run: outputs', () => {
  const to = (output, status, setup) => ({ args: ['art/a.png', output], status, setup });
  table({
    'into a missing folder': to('missing/out.png', 1),
    // A full device: a file larger than the stream's buffer fails inside libpng at the
    // default level, a small one only when closed; the other levels' own words either way.
    'a full device, past the buffer': { args: ['stream/noise.png', '/dev/full'], status: 1 },
    'a full device, within the buffer': to('/dev/full', 1),
    'a full device, -compress fast': { args: ['-compress', 'fast', 'stream/noise.png', '/dev/full'], status: 1 },
    'onto a folder': to('art/sub', 1),
    'the input, in other case': to('ART/A.PNG', 1),
    'the input, by another path': to('./art/../art/a.png', 1),
    'a link to the input': to('link.png', 1, (dir) => symlinkSync('art/a.png', join(dir, 'link.png'))),
    'an existing file keeps its mode': to('old.png', 0, (dir) => {
      writeFileSync(join(dir, 'old.png'), 'old content');
      chmodSync(join(dir, 'old.png'), 0o640);
    }),
    'through a link, which stays': to('link.png', 0, (dir) => {
      mkdirSync(join(dir, 'real'));
      writeFileSync(join(dir, 'real/target.png'), 'old');
      symlinkSync('real/target.png', join(dir, 'link.png'));
    }),
    'through a dangling link': to('link.png', 0, (dir) => symlinkSync('made.png', join(dir, 'link.png'))),
    'a file with another name (hard link): both change': to('old.png', 0, (dir) => {
      writeFileSync(join(dir, 'old.png'), 'old content');
      linkSync(join(dir, 'old.png'), join(dir, 'twin.png'));
    }),
    '/dev/null': to('/dev/null', 0),
    'standard output is refused': to('/dev/stdout', 1),
    'standard error is refused': to('/dev/stderr', 1),
  });
});

// ---- Batch mode ---------------------------------------------------------------------

describe('batch -o', () => {
  table({
    'folders, nested folders and files': { args: ['-j', '1', '-o', 'out', 'art', 'bad/huge.png'], status: 1 },
    'every fault with its cause': { args: ['-j', '1', '-o', 'out', 'bad', 'missing.png', 'art/missing.png', ''], status: 1 },
    'names with control and other characters': { args: ['-j', '1', '-o', 'out', 'names'], status: 0 },
    'the output folder and its parents are made': { args: ['-j', '1', '-o', 'new/deep/out', 'art/sub'], status: 0 },
    'options apply to every file': { args: ['-j', '1', '-radius', '4', '-compress', 'small', '-strip', '-o', 'out', 'art'], status: 0 },
    '-premul': { args: ['-j', '1', '-premul', '-compress', 'fast', '-o', 'out', 'art/a.png', 'art/sub'], status: 0 },
    '-q': { args: ['-q', '-j', '1', '-o', 'out', 'art', 'bad'], status: 1 },
    '-j 3': { args: ['-j', '3', '-o', 'out', 'art', 'bad', 'names'], status: 1, unordered: true },
    '-mem accepted': { args: ['-mem', '1', '-j', '2', '-q', '-o', 'out', 'art'], status: 0 },
    'the same path twice is taken once': { args: ['-j', '1', '-o', 'out', 'art/sub', 'art/sub/b.tga', './art//sub/../sub/b.tga', 'art/sub/'], status: 0 },
    'a named file keeps only its own name': { args: ['-j', '1', '-o', 'out', 'art/sub/b.tga', 'art'], status: 0 },
    'two inputs, one output': {
      args: ['-o', 'out', 'art'], status: 1, setup: (dir) => writeFileSync(join(dir, 'art/a.tga'), spriteTga(3, 3)),
    },
    'a file where a folder\'s files go': {
      args: ['-o', 'out', 'clash'], status: 1, setup: (dir) => {
        writeFile(dir, 'clash/a.png/x.png', spritePng(14));
        writeFile(dir, 'clash/a.tga', spriteTga(3, 3));
      },
    },
    'an output that is an input': { args: ['-o', 'art', 'bad/huge.png', 'art/a.png'], status: 1 },
    'an output that is an input through a link': {
      args: ['-o', 'same', 'art/a.png'], status: 1, setup: (dir) => symlinkSync('art', join(dir, 'same')),
    },
    'the output folder inside the input is not walked': { args: ['-q', '-o', 'art/fixed', 'art'], status: 0,
      setup: (dir) => writeFile(dir, 'art/fixed/old.png', spritePng(15)) },
    'the output folder is a file': { args: ['-o', 'art/a.png', 'art/sub'], status: 1 },
    'a second run leaves the outputs that hold its bytes and writes the others': {
      args: ['-j', '1', '-o', 'out', 'art'], status: 0, setup: (dir) => {
        spawnSync(NATIVE, ['-q', '-o', 'out', 'art'], { cwd: dir });
        writeFile(dir, 'out/a.png', spritePng(23));
      },
    },
    'the output folder cannot be made': { args: ['-o', 'art/a.png/out', 'art/sub'], status: 1 },
    'a failed save is that file\'s error': {
      args: ['-j', '1', '-o', 'out', 'art'], status: 1, setup: (dir) => writeFile(dir, 'out/sub', 'a file where a folder goes'),
    },
    'links, special files and dangling links in a folder': {
      args: ['-j', '1', '-o', 'out', 'tree'], status: 1, setup: (dir) => {
        writeFile(dir, 'tree/b/x.png', spritePng(16));
        mkdirSync(join(dir, 'tree/a'));
        symlinkSync('../b/x.png', join(dir, 'tree/a/x.png'));
        linkSync(join(dir, 'tree/b/x.png'), join(dir, 'tree/b/y.png'));
        symlinkSync('../../art', join(dir, 'tree/a/art-link'));
        symlinkSync('missing.png', join(dir, 'tree/a/dangling.png'));
        symlinkSync('/dev/null', join(dir, 'tree/b/device.png'));
        assert.equal(spawnSync('mkfifo', [join(dir, 'tree/pipe.png')]).status, 0);
      },
    },
    'a link then .. leads where the system takes it': {
      args: ['-q', '-o', 'out', 'tree/x.png', 'tree/L/../x.png'], status: 1, setup: (dir) => {
        writeFile(dir, 'tree/x.png', spritePng(17));
        writeFile(dir, 'elsewhere/deep/y.png', spritePng(18));
        symlinkSync('../elsewhere/deep', join(dir, 'tree/L'));
      },
    },
    '-shard 0/2': { args: ['-j', '1', '-shard', '0/2', '-o', 'out', 'art', 'names'], status: 0 },
    '-shard 1/2': { args: ['-j', '1', '-shard', '1/2', '-o', 'out', 'art', 'names'], status: 0 },
  });
});

describe('batch -inplace', () => {
  table({
    'only .png files are replaced, modes kept': {
      args: ['-j', '1', '-inplace', 'art', 'names'], status: 0, setup: (dir) => chmodSync(join(dir, 'art/a.png'), 0o640),
    },
    'a named file that is not .png': { args: ['-j', '1', '-inplace', 'art/sub/b.tga', 'art/sub/deeper'], status: 1 },
    'links and hard links: never another kind of file': {
      args: ['-q', '-j', '1', '-inplace', 'tree'], status: 1, setup: (dir) => {
        writeFile(dir, 'elsewhere/real.tga', spriteTga(5, 5));
        writeFile(dir, 'elsewhere/real.png', spritePng(19));
        writeFile(dir, 'tree/own.png', spritePng(20));
        mkdirSync(join(dir, 'tree/inner'));
        symlinkSync('../elsewhere/real.tga', join(dir, 'tree/skin.png'));
        symlinkSync('../../elsewhere/real.png', join(dir, 'tree/inner/shared.png'));
        symlinkSync('../own.png', join(dir, 'tree/inner/again.png'));
        symlinkSync('skin.png', join(dir, 'tree/chain.png'));
        writeFile(dir, 'tree/twin.png', spritePng(21));
        linkSync(join(dir, 'tree/twin.png'), join(dir, 'tree/inner/twin.png'));
        writeFile(dir, 'tree/pair.png', spritePng(22));
        linkSync(join(dir, 'tree/pair.png'), join(dir, 'tree/pair.tga'));
      },
    },
    'faults in place': { args: ['-j', '1', '-inplace', 'bad', 'missing.png'], status: 1 },
    'a second run leaves the files whose pixels would not change': {
      args: ['-j', '1', '-inplace', 'art', 'names'], status: 0,
      setup: (dir) => spawnSync(NATIVE, ['-q', '-inplace', 'art/sub'], { cwd: dir }),
    },
    '-compress asks for a new encoding in place, which a second run finds there': {
      args: ['-j', '1', '-compress', 'small', '-inplace', 'art'], status: 0,
      setup: (dir) => spawnSync(NATIVE, ['-q', '-compress', 'small', '-inplace', 'art/sub'], { cwd: dir }),
    },
    '-j 3 in place': { args: ['-j', '3', '-inplace', 'art', 'names'], status: 0, unordered: true },
    '-shard in place does not depend on the spelling': {
      args: ['-j', '1', '-shard', '1/3', '-inplace', './art//', 'names/'], status: 0,
    },
  });
});

// ---- What a differential run cannot show --------------------------------------------

test('the native tool\'s build-step options are refused by name', () => {
  const dir = join(workRoot, 'native-only');
  cpSync(template, dir, { recursive: true });
  for (const option of ['-check', '-update', '-json', '-measure', '-files-from', '-0', '-base', '-opaque']) {
    const result = runTool('node', [option, '-o', 'out', 'art'], dir);
    assert.equal(result.status, 1, option);
    assert.equal(result.stderr, `Error: ${option} is the native tool's only: npx halofix has no build-step options\n`);
    assert.ok(!existsSync(join(dir, 'out')), option);
  }
  rmSync(dir, { recursive: true, force: true });
});

// The pure parts with the native tool's own expectations (tests/batch_test.cpp).
test('the progress line drops whole fields to fit any width', () => {
  const widths = {
    80: 'halofix: 853 of 2600 files, 12.3 MB/s, 0:42 left', 48: 'halofix: 853 of 2600 files, 12.3 MB/s, 0:42 left',
    47: 'halofix: 853 of 2600 files, 0:42 left', 37: 'halofix: 853 of 2600 files, 0:42 left',
    36: '853 of 2600 files, 0:42 left', 28: '853 of 2600 files, 0:42 left', 27: 'halofix: 853 of 2600 files',
    25: '853 of 2600 files', 17: '853 of 2600 files', 16: '853/2600', 8: '853/2600', 7: '', 0: '',
  };
  for (const [width, line] of Object.entries(widths)) {
    assert.equal(progressLine(853, 2600, '12.3 MB/s', '0:42 left', Number(width)), line, `width ${width}`);
  }
  assert.equal(progressLine(0, 5, '0.0 MB/s', '', 80), 'halofix: 0 of 5 files, 0.0 MB/s');
});

test('shards hash the key with 64-bit FNV-1a and together take every file once', () => {
  assert.equal(stableHash('a'), 0xaf63dc4c8601ec8cn);
  const files = Array.from({ length: 40 }, (_, i) => ({ shardKey: `sub/${i}.png` }));
  const taken = [0, 1, 2].flatMap((k) => keepShard(files, k, 3));
  assert.equal(taken.length, files.length);
  assert.equal(new Set(taken).size, files.length);
});

// script(1) gives the run a terminal of its own; what it shows comes back on its output.
test('on a narrow terminal the progress line fits and is erased before each block', { skip: spawnSync('script', ['--version']).status !== 0 && 'needs script(1)' }, () => {
  const dir = join(workRoot, 'terminal');
  mkdirSync(dir);
  for (let i = 0; i < 60; ++i) writeFile(dir, `many/${i}.png`, spritePng(i));
  const command = `stty cols 40; ${process.execPath} ${NODE_CLI} -j 2 -o out many`;
  const shown = spawnSync('script', ['-qec', command, '/dev/null'], { cwd: dir, timeout: 120000 }).stdout.toString();
  assert.match(shown, /60 files saved, 0 failed/);
  const lines = [...shown.matchAll(/(?:halofix: )?\d+ of 60 files[^\r\n]*/g)].map((match) => match[0]);
  assert.ok(lines.length >= 1, shown);
  for (const line of lines) {
    assert.ok(line.length <= 39, line);
    assert.match(line, /( files|MB\/s| left)$/);
  }
  assert.ok(shown.includes('\r\x1b[K'));
  const quiet = runTool('node', ['-q', '-o', 'out2', 'many'], dir);
  assert.equal(quiet.stderr, '', 'no progress line off a terminal');
});

// Ctrl-C: finished outputs stay whole, files in flight leave nothing, and the run ends
// by the signal, as the native tool's does.
test('a signal ends a batch by that signal, keeping finished outputs and leaving no temporary file', async () => {
  const dir = join(workRoot, 'interrupted');
  for (let i = 1; i <= 4; ++i) writeFile(dir, `big/${i}.png`, noisePng(1500, 1000, i));
  const child = spawn(process.execPath, [NODE_CLI, '-j', '1', '-o', 'out', 'big'], { cwd: dir, stdio: 'ignore' });
  const exited = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
  for (let tries = 0; tries < 6000 && !existsSync(join(dir, 'out/1.png')); ++tries) {
    await new Promise((wake) => setTimeout(wake, 10));
  }
  child.kill('SIGINT');
  const { code, signal } = await exited;
  assert.equal(signal, 'SIGINT', `ended with status ${code}`);
  const left = readdirSync(join(dir, 'out'));
  assert.ok(left.includes('1.png') && !left.includes('4.png'), `the signal came before the first file or after the last: ${left}`);
  assert.deepEqual(left.filter((name) => name.startsWith('.halofix-')), []);
  runTool('native', ['big/1.png', 'native-1.png'], dir);
  assert.ok(readFileSync(join(dir, 'out/1.png')).equals(readFileSync(join(dir, 'native-1.png'))), 'out/1.png whole');
});

// After signals at many moments, the outputs there are exactly those that a saved line
// names: a signal never falls between a file put in place and its line.
test('a signal never parts a saved file from its line', async () => {
  const dir = join(workRoot, 'parted');
  for (let i = 0; i < 300; ++i) writeFile(dir, `many/${i}.png`, spritePng(i));
  for (let round = 0; round < 4; ++round) {
    const out = `out${round}`;
    const child = spawn(process.execPath, [NODE_CLI, '-j', '2', '-o', out, 'many'], { cwd: dir });
    const exited = new Promise((done) => child.on('close', (code, signal) => done(signal)));
    // At a different moment each round, while files are being saved.
    const killAfter = 5 + round * 17;
    let stdout = '';
    child.stdout.on('data', (data) => {
      stdout += data;
      if (stdout.split('saved as').length > killAfter) child.kill('SIGTERM');
    });
    assert.equal(await exited, 'SIGTERM', `round ${round} was not ended by the signal`);
    const saved = [...stdout.matchAll(/saved as out\d\/(\d+\.png)/g)].map((match) => match[1]).sort();
    const present = readdirSync(join(dir, out)).sort();
    assert.deepEqual(present, saved, `round ${round}`);
  }
});
