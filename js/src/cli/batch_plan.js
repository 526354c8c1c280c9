// The files of a batch run: what the INPUT arguments name, found and named before any file
// is written, by the native tool's rules (src/tool/batch_files.h): which files a folder
// gives, their outputs, the runs refused before they start, and -shard's keys.
import { lstatSync, readdirSync, realpathSync, statSync } from 'node:fs';
import { errnoText } from './errno_text.js';

// The extensions of the formats the decoder reads, looked for in folder walks.
const IMAGE_EXTENSIONS = ['.png', '.jpg', '.jpeg', '.bmp', '.tga', '.psd', '.gif', '.hdr', '.pic', '.pnm', '.ppm', '.pgm'];

const onWindows = process.platform === 'win32';

// Names are compared as the native tool compares them: by their bytes.
export function compareBytes(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

// ASCII letters without case, every other character as it is.
function lowerAscii(text) {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

const isPngName = (name) => lowerAscii(name).endsWith('.png');
const hasImageExtension = (name) => IMAGE_EXTENSIONS.some((extension) => lowerAscii(name).endsWith(extension));

function lastSeparator(path) {
  return Math.max(path.lastIndexOf('/'), onWindows ? path.lastIndexOf('\\') : -1);
}

function join(folder, name) {
  return folder === '' || folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

function trimSlashes(path) {
  let trimmed = path;
  while (trimmed.length > 1 && trimmed.endsWith('/')) trimmed = trimmed.slice(0, -1);
  return trimmed;
}

function baseName(path) {
  const trimmed = trimSlashes(path);
  return trimmed.slice(lastSeparator(trimmed) + 1);
}

// A path as named, without "." components and repeated slashes: "./a//b.png" is "a/b.png".
function tidyPath(path) {
  let tidy = path.startsWith('/') ? '/' : '';
  for (const part of path.split('/')) {
    if (part !== '' && part !== '.') tidy = join(tidy, part);
  }
  return tidy === '' ? '.' : tidy;
}

// The last component's extension replaced by .png, or .png added where it has none.
function withPngExtension(path) {
  const nameStart = lastSeparator(path) + 1;
  const dot = path.lastIndexOf('.');
  return dot > nameStart ? `${path.slice(0, dot)}.png` : `${path}.png`;
}

const cannotOpen = (error) => `cannot open: ${errnoText(error)}`;

function idOf(info) {
  return `${info.dev}:${info.ino}`;
}

function statOrNull(path, follow) {
  try {
    return follow ? statSync(path, { bigint: true }) : lstatSync(path, { bigint: true });
  } catch {
    return null;
  }
}

function realpathOrNull(path) {
  try {
    return realpathSync.native(path);
  } catch {
    return null;
  }
}

// The folder as the system resolves it, every link and ".." followed; where that cannot
// be had, its text from the root.
function resolvedFolder(here, folder) {
  return realpathOrNull(folder) ?? tidyPath(folder.startsWith('/') ? folder : join(here, folder));
}

// Which path an entry is, whatever its spelling: its folder as the system resolves it,
// joined with its own name, which is not followed (a link to a file and its target are
// two paths).
function pathIdentity(here, path) {
  const trimmed = trimSlashes(path);
  const slash = trimmed.lastIndexOf('/');
  const name = trimmed.slice(slash + 1);
  if (name === '' || name === '.' || name === '..') return resolvedFolder(here, trimmed === '' ? '.' : trimmed);
  const folder = slash === -1 ? '.' : slash === 0 ? '/' : trimmed.slice(0, slash);
  return join(resolvedFolder(here, folder), name);
}

// A folder's entries, sorted by their bytes, hidden names (the tool's own temporary files,
// "." and "..") left out. A name that is not UTF-8 is kept aside: Node reads and writes
// files only by names it can hold as text.
function listFolder(path) {
  const names = [];
  const unnameable = [];
  for (const raw of readdirSync(path, { encoding: 'buffer' })) {
    if (raw[0] === 0x2e) continue;
    const name = raw.toString('utf8');
    (Buffer.from(name).equals(raw) ? names : unnameable).push(name);
  }
  return { names: names.sort(compareBytes), unnameable };
}

function walker(mode, here, outputFolderId) {
  const found = [];
  const wanted = (name) => (mode === 'in_place' ? isPngName(name) : hasImageExtension(name));
  const add = (input, relative, pathId) => {
    const entry = { input, relative, pathId, fileId: null, bytes: 0, names: 1, error: '', skipped: '', named: false };
    found.push(entry);
    return entry;
  };
  const take = (entry, info) => {
    entry.fileId = idOf(info);
    entry.bytes = Number(info.size);
    entry.names = Number(info.nlink);
  };
  const identity = (rootId, relative) => (relative === '' ? rootId : join(rootId, relative));

  const NO_FOLDER = 0;
  const ENTER = 1;
  const CANNOT_ENTER = 2;

  // One entry of a folder: whether it is a folder to walk next.
  const entry = (path, relative, name, rootId) => {
    const entryPath = join(path, name);
    const entryRelative = join(relative, name);
    const addEntry = () => add(entryPath, entryRelative, identity(rootId, entryRelative));
    let info;
    try {
      info = lstatSync(entryPath, { bigint: true });
    } catch (error) {
      if (error.code === 'ENOENT') return NO_FOLDER; // gone since the listing
      if (error.code === 'EACCES') {
        // A folder that may be listed but not entered: nothing in it can be read.
        add(path, relative, identity(rootId, relative)).error = `cannot enter this folder: ${errnoText(error)}`;
        return CANNOT_ENTER;
      }
      if (wanted(name)) addEntry().error = cannotOpen(error);
      return NO_FOLDER;
    }
    if (info.isSymbolicLink()) {
      // Links to files are taken, links to folders are not followed (so a walk cannot
      // loop), and a dangling link with an image's name is an error of its own.
      if (!wanted(name)) return NO_FOLDER;
      let target;
      try {
        target = statSync(entryPath, { bigint: true });
      } catch (error) {
        addEntry().error = cannotOpen(error);
        return NO_FOLDER;
      }
      if (target.isFile()) {
        take(addEntry(), target);
      } else if (!target.isDirectory()) {
        addEntry().skipped = 'skipped: not a regular file';
      }
      return NO_FOLDER;
    }
    if (info.isDirectory()) {
      return outputFolderId !== null && outputFolderId === idOf(info) ? NO_FOLDER : ENTER;
    }
    if (wanted(name)) {
      if (info.isFile()) {
        take(addEntry(), info);
      } else {
        addEntry().skipped = 'skipped: not a regular file'; // a FIFO, socket or device
      }
    }
    return NO_FOLDER;
  };

  // Depth first in the order of the sorted names, without recursion.
  const folder = (root) => {
    const rootId = resolvedFolder(here, root);
    const open = [];
    const enter = (path, relative) => {
      let listing;
      try {
        listing = listFolder(path);
      } catch (error) {
        add(path, relative, identity(rootId, relative)).error = `cannot read this folder: ${errnoText(error)}`;
        return;
      }
      for (const name of listing.unnameable) {
        if (wanted(name)) {
          add(join(path, name), join(relative, name), identity(rootId, join(relative, name))).error =
            'cannot open: the name is not UTF-8, which Node cannot open';
        }
      }
      open.push({ path, relative, names: listing.names, next: 0 });
    };
    enter(root, '');
    while (open.length > 0) {
      const level = open[open.length - 1];
      if (level.next === level.names.length) {
        open.pop();
        continue;
      }
      const name = level.names[level.next++];
      const next = entry(level.path, level.relative, name, rootId);
      if (next === CANNOT_ENTER) {
        open.pop(); // nothing more in this folder can be read
      } else if (next === ENTER) {
        enter(join(level.path, name), join(level.relative, name));
      }
    }
  };

  const named = (input) => {
    let info;
    try {
      info = statSync(input, { bigint: true });
    } catch (error) {
      const entry = add(input, baseName(input), pathIdentity(here, input));
      entry.error = cannotOpen(error);
      entry.named = true;
      return;
    }
    if (info.isDirectory()) {
      folder(input);
      return;
    }
    const entry = add(input, baseName(input), pathIdentity(here, input));
    take(entry, info);
    entry.named = true;
  };
  return { found, named };
}

// In place, the file finally written is the one every link leads to: refused unless its
// own name ends in .png, so that a link cannot turn a rewrite onto another kind of file.
function inPlaceRefusal(found) {
  if (found.error !== '') return found.error;
  const info = statOrNull(found.input, false);
  if (info !== null && !info.isSymbolicLink()) return isPngName(baseName(found.input)) ? '' : 'not a .png file';
  let target;
  try {
    target = realpathSync.native(found.input);
  } catch (error) {
    return cannotOpen(error);
  }
  return isPngName(baseName(target)) ? '' : `not a .png file (a link to ${target})`;
}

// The first output that would be written over another, or inside another (a file saved
// as out/a.png while a folder's files go to out/a.png/...).
function findClash(files) {
  const byOutput = new Map();
  for (const file of files) {
    if (file.error !== '' || file.skipped !== '') continue;
    const earlier = byOutput.get(file.output);
    if (earlier !== undefined) return `${earlier.input} and ${file.input} would both be saved as ${file.output}`;
    byOutput.set(file.output, file);
  }
  for (const output of [...byOutput.keys()].sort(compareBytes)) {
    for (let slash = output.indexOf('/'); slash !== -1; slash = output.indexOf('/', slash + 1)) {
      const outer = byOutput.get(output.slice(0, slash));
      if (outer !== undefined) {
        return `${outer.input} would be saved as ${outer.output}, the folder that ${byOutput.get(output).input} would be saved in`;
      }
    }
  }
  return '';
}

// { files: [{ input, output, shardKey, error, skipped, inputBytes }] sorted by input,
// error: '' or why the run must not start }. `mode` is 'output_folder' (-o) or
// 'in_place'.
export function planBatch(inputs, mode, outputFolder) {
  const here = process.cwd();
  let outputFolderId = null;
  if (mode === 'output_folder') {
    const info = statOrNull(outputFolder, true);
    if (info !== null) {
      if (!info.isDirectory()) return { files: [], error: `${outputFolder} is not a folder` };
      outputFolderId = idOf(info);
    }
  }
  const walk = walker(mode, here, outputFolderId);
  for (const input of inputs) walk.named(input);

  // In place, the names found of each file with several (hard links): rewriting it
  // changes what all its names hold, so every one of them must be a .png file found here.
  const namesFound = new Map();
  if (mode === 'in_place') {
    for (const found of walk.found) {
      if (found.fileId !== null && found.names > 1) {
        if (!namesFound.has(found.fileId)) namesFound.set(found.fileId, new Set());
        namesFound.get(found.fileId).add(realpathOrNull(found.input) ?? found.pathId);
      }
    }
  }
  const pathsTaken = new Set();
  const filesTaken = new Set();
  const inputById = new Map();
  const files = [];
  for (const found of walk.found) {
    if (pathsTaken.has(found.pathId)) continue; // the same path reached twice
    pathsTaken.add(found.pathId);
    const file = { input: found.input, output: '', shardKey: '', error: '', skipped: '', inputBytes: found.bytes };
    file.shardKey = mode === 'in_place'
      ? (found.named ? tidyPath(found.input) : found.relative)
      : withPngExtension(found.relative);
    if (found.skipped !== '') {
      file.skipped = found.skipped;
    } else if (mode === 'in_place') {
      file.output = found.input;
      file.error = inPlaceRefusal(found);
      if (file.error === '' && found.fileId !== null && found.names > 1 && found.names > namesFound.get(found.fileId).size) {
        file.error = 'not rewritten: the file has other names (hard links) that are not .png files found here';
      }
      if (file.error === '' && found.fileId !== null) {
        if (filesTaken.has(found.fileId)) continue; // one file under two paths is rewritten once
        filesTaken.add(found.fileId);
      }
    } else {
      file.error = found.error;
      file.output = join(outputFolder, file.shardKey);
      if (found.fileId !== null && !inputById.has(found.fileId)) inputById.set(found.fileId, found.input);
    }
    files.push(file);
  }
  files.sort((a, b) => compareBytes(a.input, b.input)); // stable: equal inputs keep their order

  if (mode === 'output_folder') {
    const clash = findClash(files);
    if (clash !== '') return { files, error: clash };
    for (const file of files) {
      if (file.error !== '' || file.skipped !== '') continue;
      const existing = statOrNull(file.output, true);
      const input = existing === null ? undefined : inputById.get(idOf(existing));
      if (input !== undefined) {
        return { files, error: `${file.input} would be saved as ${file.output}, which is the input ${input}` };
      }
    }
  }
  return { files, error: '' };
}

// A 64-bit FNV-1a hash of the bytes: the same on every machine and run.
export function stableHash(text) {
  let hash = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(text)) {
    hash = ((hash ^ BigInt(byte)) * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return hash;
}

// Only the files whose shard key hashes to `index` modulo `count`.
export function keepShard(files, index, count) {
  return files.filter((file) => stableHash(file.shardKey) % BigInt(count) === BigInt(index));
}
