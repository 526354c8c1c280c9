// index.d.ts: it names what the package exports, and a typed program that uses every
// call compiles against it (tsc from the dev dependencies; skipped without them).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import * as halofix from '../src/index.js';
import { packageRoot } from './support/native.js';

const tsc = path.join(packageRoot, 'node_modules/typescript/bin/tsc');

test('index.d.ts declares every value the package exports, and no other', () => {
  const declared = [...readFileSync(path.join(packageRoot, 'index.d.ts'), 'utf8')
    .matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((match) => match[1]);
  const exported = Object.keys(halofix);
  assert.deepEqual(declared.sort(), exported.sort());
});

test('a typed program using every call compiles against index.d.ts', {
  skip: existsSync(tsc) ? false : 'typescript is not installed: run npm install in js/ for this test',
}, () => {
  const run = spawnSync(process.execPath, [tsc, '-p', path.join(packageRoot, 'test/types')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});
