// What the tests compare with: the native tool (build/release/halofix) and the Python
// module over the native library, both built from the repository's root; and the test
// images, made afresh into a temporary folder by make_images.py.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const packageRoot = fileURLToPath(new URL('../..', import.meta.url));
export const repoRoot = path.resolve(packageRoot, '..');
export const nativeTool = path.join(repoRoot, 'build/release/halofix');
export const pythonModuleDir = path.join(repoRoot, 'build/release/python/module');
// Writes the fuzzing seed corpus, the small hostile files and PNG files of every layout.
export const corpusMaker = path.join(repoRoot, 'build/release/tests/halofix_make_corpus');
export const python = '/usr/bin/python3';

// For `test(name, { skip }, ...)`: false when the native tool is there, else why not.
export const withoutNativeTool = existsSync(nativeTool)
  ? false
  : `no native tool at ${nativeTool}: build it first (cmake --build build/release --target halofix)`;

export const withoutPythonModule = existsSync(pythonModuleDir) && existsSync(python)
  ? false
  : `no Python module in ${pythonModuleDir}: build it first (cmake --build build/release --target halofix_python)`;

const temporaryFolders = [];
process.on('exit', () => {
  for (const folder of temporaryFolders) rmSync(folder, { recursive: true, force: true });
});

// A temporary folder, removed when the process ends.
export function temporaryFolder(prefix = 'halofix-test-') {
  const folder = mkdtempSync(path.join(tmpdir(), prefix));
  temporaryFolders.push(folder);
  return folder;
}

// The native tests' corpus (corpusMaker), written into a temporary folder:
// [{ name, path, bytes }].
export function nativeCorpus() {
  const folder = temporaryFolder('halofix-corpus-');
  const made = spawnSync(corpusMaker, [folder, '--hostile', '--png'], { encoding: 'utf8' });
  if (made.status !== 0) {
    throw new Error(`${corpusMaker} failed (${made.status}):\n${made.stderr}`);
  }
  return readdirSync(folder).sort().map((name) => {
    const file = path.join(folder, name);
    return { name, path: file, bytes: readFileSync(file) };
  });
}

let images = null;

// The test images: [{ name, path, bytes, refused }], made once per test process.
export function testImages() {
  if (images === null) {
    const folder = temporaryFolder('halofix-images-');
    const made = spawnSync(python, [path.join(packageRoot, 'test/support/make_images.py'), folder], {
      encoding: 'utf8', maxBuffer: 1 << 24,
    });
    if (made.status !== 0) {
      throw new Error(`make_images.py failed (${made.status}):\n${made.stderr}`);
    }
    images = JSON.parse(made.stdout).map(({ name, refused }) => {
      const file = path.join(folder, name);
      return { name, path: file, bytes: readFileSync(file), refused };
    });
  }
  return images;
}

// Runs the native tool in batch mode over `files` with `args` before them: { outputs:
// Map name → PNG bytes, errors: Map name → the message after "Error: PATH: " }.
export function nativeBatch(args, files) {
  const out = temporaryFolder('halofix-native-');
  const run = spawnSync(nativeTool, ['-q', ...args, '-o', out, ...files.map((file) => file.path)], {
    encoding: 'utf8', maxBuffer: 1 << 26,
  });
  if (run.error) throw run.error;
  const outputs = new Map();
  const errors = new Map();
  for (const file of files) {
    const saved = path.join(out, `${path.parse(file.name).name}.png`);
    if (existsSync(saved)) outputs.set(file.name, readFileSync(saved));
    const label = `Error: ${file.path}: `;
    const line = run.stderr.split('\n').find((text) => text.startsWith(label));
    if (line !== undefined) errors.set(file.name, line.slice(label.length));
  }
  rmSync(out, { recursive: true, force: true });
  return { outputs, errors, status: run.status, stderr: run.stderr };
}

// Runs `script` in Debian's Python with the native module importable; stdin gets
// `input`, stdout comes back parsed as JSON.
export function pythonJson(script, input) {
  const run = spawnSync(python, ['-c', script], {
    input: JSON.stringify(input),
    encoding: 'utf8',
    maxBuffer: 1 << 28,
    env: { ...process.env, PYTHONPATH: pythonModuleDir },
  });
  if (run.status !== 0) {
    throw new Error(`python failed (${run.status}):\n${run.stderr}`);
  }
  return JSON.parse(run.stdout);
}

export function equalBytes(a, b) {
  return a.length === b.length && Buffer.compare(Buffer.from(a.buffer, a.byteOffset, a.length), Buffer.from(b.buffer, b.byteOffset, b.length)) === 0;
}
