// The package as npm users get it: `npm pack` makes a tarball with the licence, the
// README, the types and the code; it installs offline into an empty project (it has no
// dependencies), where `import 'halofix'` works and fix() writes the native tool's bytes,
// on the calling thread and in a pool, and so does `require('halofix')` on a Node that can
// require an ES module.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { nativeTool, packageRoot, repoRoot, temporaryFolder, testImages, withoutNativeTool } from './support/native.js';

const npm = (args, cwd) => execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'], {
  cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
});

const consumerScript = `
import { readFileSync, writeFileSync } from 'node:fs';
import { createPool, fix, version } from 'halofix';

const [input, output, pooled] = process.argv.slice(2);
writeFileSync(output, fix(readFileSync(input), { radius: 'all', compress: 'small' }));
const pool = createPool({ size: 2 });
writeFileSync(pooled, await pool.fix(readFileSync(input), { radius: 'all', compress: 'small' }));
await pool.close();
console.log(version());
`;

test('npm pack gives a tarball that installs offline into an empty project and works there', { skip: withoutNativeTool }, () => {
  const work = temporaryFolder('halofix-pack-');
  npm(['pack', '--pack-destination', work], packageRoot);
  const tarballs = readdirSync(work).filter((name) => name.endsWith('.tgz'));
  assert.equal(tarballs.length, 1);
  const tarball = path.join(work, tarballs[0]);

  const listed = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).split('\n').filter(Boolean);
  for (const file of ['LICENSE', 'README.md', 'index.d.ts', 'vite.d.ts', 'package.json', 'dist/halofix_wasm.mjs',
    'dist/halofix_wasm.wasm', 'dist/halofix_inline.js', 'src/index.js', 'src/pool.js', 'src/pool_worker.js',
    'src/threads.js', 'src/wasm.js', 'src/vite.js']) {
    assert.ok(listed.includes(`package/${file}`), `${file} is in the tarball: ${listed.join(' ')}`);
  }
  assert.deepEqual(listed.filter((file) => /^package\/(test|node_modules)\//.test(file)), []);
  const license = execFileSync('tar', ['-xzOf', tarball, 'package/LICENSE'], { encoding: 'utf8' });
  assert.equal(license, readFileSync(path.join(repoRoot, 'LICENSE'), 'utf8'));
  assert.ok(!readdirSync(packageRoot).includes('LICENSE'), 'the copy made for the tarball is gone');

  const project = path.join(work, 'project');
  execFileSync('mkdir', [project]);
  writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true, type: 'module' }));
  npm(['install', '--offline', tarball], project);
  writeFileSync(path.join(project, 'main.js'), consumerScript);

  const input = testImages().find((file) => file.name === 'meta_rgba.png');
  const native = path.join(work, 'native.png');
  const made = spawnSync(nativeTool, ['-radius', 'all', '-compress', 'small', input.path, native], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const [output, pooled] = [path.join(work, 'out.png'), path.join(work, 'pooled.png')];
  const run = spawnSync(process.execPath, ['main.js', input.path, output, pooled], { cwd: project, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), JSON.parse(readFileSync(path.join(packageRoot, 'package.json'), 'utf8')).version);
  assert.deepEqual(readFileSync(output), readFileSync(native));
  assert.deepEqual(readFileSync(pooled), readFileSync(native));

  // From CommonJS: Node 20.19 and 22.12 on require() an ES module without top-level await.
  const [major, minor] = process.versions.node.split('.').map(Number);
  if ((major === 20 && minor >= 19) || (major === 22 && minor >= 12) || major >= 23) {
    const required = spawnSync(process.execPath, ['-e', `
      const { fix, version } = require('halofix');
      const { readFileSync, writeFileSync } = require('node:fs');
      writeFileSync(process.argv[2], fix(readFileSync(process.argv[1]), { radius: 'all', compress: 'small' }));
      console.log(version(), require('halofix/package.json').version);`, input.path, path.join(work, 'required.png')],
    { cwd: project, encoding: 'utf8' });
    assert.equal(required.status, 0, required.stderr);
    assert.equal(required.stderr, '', 'no warning either');
    assert.equal(required.stdout.trim(), `${run.stdout.trim()} ${run.stdout.trim()}`);
    assert.deepEqual(readFileSync(path.join(work, 'required.png')), readFileSync(native));
  }
});
