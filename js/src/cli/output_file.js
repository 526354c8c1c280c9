// Putting a finished PNG at the path the user gave, by the native tool's routes
// (src/lib/output_file.cpp), so that a failure never leaves a broken or half-written
// file where a good one was:
// - a missing path or a regular file: a hidden temporary file (".halofix-XXXXXX") beside
//   the file finally named, symlinks followed, renamed over it once written and closed;
//   a replaced file's mode, owner and group are given to the new one first (readable by
//   its owner alone until then);
// - a FIFO, device or socket: written directly;
// - a regular file that renaming would change in more than its content (other hard links,
//   a folder this user may not write, an owner or group the user cannot give back, a
//   file that cannot be renamed over): rewritten in place, its old bytes written back if
//   the write fails.
// Everything is synchronous: the runs call this on the main thread, where a signal's
// handler cannot run in the middle of it (signals.js).
import { randomBytes } from 'node:crypto';
import {
  closeSync, constants, fchmodSync, fchownSync, fstatSync, ftruncateSync, lstatSync, mkdirSync, openSync, readSync,
  readlinkSync, renameSync, statSync, unlinkSync, writeSync,
} from 'node:fs';
import { isAbsolute } from 'node:path';

const onWindows = process.platform === 'win32';

function lastSeparator(path) {
  return Math.max(path.lastIndexOf('/'), onWindows ? path.lastIndexOf('\\') : -1);
}

export function folderOf(path) {
  const slash = lastSeparator(path);
  if (slash < 0) return '.';
  return slash === 0 ? path.slice(0, 1) : path.slice(0, slash);
}

// The name of the file that the chain of symlinks at `path` finally means, as the kernel
// follows it; a dangling link yields its missing target.
function followLinks(path) {
  let current = path;
  for (let hops = 0; hops < 40; ++hops) {
    let target;
    try {
      if (!lstatSync(current).isSymbolicLink()) return current;
      target = readlinkSync(current);
    } catch {
      return current;
    }
    if (target === '') return current;
    current = isAbsolute(target) ? target : `${folderOf(current)}/${target}`;
  }
  return current; // a loop: opening it fails as it would have
}

function writeAllAt(fd, bytes, position) {
  for (let offset = 0; offset < bytes.length;) {
    const written = writeSync(fd, bytes, offset, bytes.length - offset, position + offset);
    if (written === 0) throw Object.assign(new Error('short write'), { code: 'EIO' });
    offset += written;
  }
}

function readWhole(fd) {
  const chunks = [];
  const chunk = Buffer.allocUnsafe(1 << 16);
  for (let position = 0, got; (got = readSync(fd, chunk, 0, chunk.length, position)) > 0; position += got) {
    chunks.push(Buffer.from(chunk.subarray(0, got)));
  }
  return Buffer.concat(chunks);
}

const codeOf = (error) => error?.code ?? 'EIO';

// Writes the bytes over the existing file, which keeps its inode, links, owner, mode and
// attributes; a failed write is undone with the old bytes. Only when that fails too is
// the file `damaged`.
function overwriteInPlace(path, bytes) {
  let fd;
  let readOpenError = null;
  try {
    fd = openSync(path, constants.O_RDWR);
  } catch (error) {
    if (error.code !== 'EACCES') return { error: codeOf(error) };
    readOpenError = error.code;
    try {
      fd = openSync(path, constants.O_WRONLY); // a file the user may write but not read
    } catch (again) {
      return { error: codeOf(again) };
    }
  }
  let old = null;
  let oldSize;
  try {
    if (readOpenError === null) old = readWhole(fd);
    oldSize = fstatSync(fd).size;
  } catch (error) {
    closeSync(fd);
    return { error: codeOf(error) };
  }
  let failure = null;
  try {
    writeAllAt(fd, bytes, 0);
    if (bytes.length < oldSize) ftruncateSync(fd, bytes.length);
  } catch (error) {
    failure = codeOf(error);
  }
  if (failure === null) {
    try {
      closeSync(fd);
      return { error: null };
    } catch (error) {
      failure = codeOf(error); // a network file system may report a failed write only here
      try {
        fd = openSync(path, constants.O_WRONLY);
      } catch (again) {
        return { error: failure, damaged: true, restoreError: codeOf(again) };
      }
    }
  }
  if (old === null) {
    closeSync(fd);
    return { error: failure, damaged: true, restoreError: readOpenError };
  }
  try {
    writeAllAt(fd, old, 0);
    ftruncateSync(fd, old.length);
    closeSync(fd);
  } catch (error) {
    return { error: failure, damaged: true, restoreError: codeOf(error) };
  }
  return { error: failure };
}

function randomSuffix() {
  const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  return [...randomBytes(6)].map((byte) => letters[byte % letters.length]).join('');
}

// Creates the hidden temporary file beside `target`: { fd, path } or { error }.
function createTemporary(target, mode) {
  for (let attempt = 0; attempt < 100; ++attempt) {
    const path = `${folderOf(target)}/.halofix-${randomSuffix()}`;
    try {
      return { fd: openSync(path, 'wx', mode), path };
    } catch (error) {
      if (error.code !== 'EEXIST') return { error: codeOf(error) };
    }
  }
  return { error: 'EEXIST' };
}

// Gives the new file the replaced one's owner, group and mode; false where that cannot
// be done (renaming would hand the file to this user).
function takeOnAttributes(fd, existing) {
  try {
    const made = fstatSync(fd);
    if (made.uid !== existing.uid || made.gid !== existing.gid) fchownSync(fd, existing.uid, existing.gid);
    // Last: a change of owner clears set-id bits.
    fchmodSync(fd, existing.mode & 0o7777);
    return true;
  } catch {
    return false;
  }
}

function replaceByRename(target, existing, path, bytes) {
  // A file that replaces another is readable by its owner alone until it has the other's
  // permissions: they may be narrower than a new file's.
  const temporary = createTemporary(target, existing !== null ? 0o600 : 0o666);
  if (temporary.error !== undefined) {
    const folderClosed = ['EACCES', 'EPERM', 'EROFS'].includes(temporary.error);
    return existing !== null && folderClosed ? overwriteInPlace(path, bytes) : { error: temporary.error };
  }
  const discard = () => {
    try {
      unlinkSync(temporary.path);
    } catch {
      // already gone
    }
  };
  if (existing !== null && !takeOnAttributes(temporary.fd, existing)) {
    closeSync(temporary.fd);
    discard();
    return overwriteInPlace(path, bytes);
  }
  let blockSize = 0;
  try {
    try {
      blockSize = fstatSync(temporary.fd).blksize;
      writeAllAt(temporary.fd, bytes, 0);
    } finally {
      closeSync(temporary.fd);
    }
  } catch (error) {
    discard();
    return { error: codeOf(error), whileWriting: true, blockSize };
  }
  try {
    renameSync(temporary.path, target);
    return { error: null };
  } catch (error) {
    // A file mounted on its own (a container's volume of one file) or on another file
    // system cannot be renamed over: its new bytes are written into it instead.
    const result = existing !== null && ['EBUSY', 'EXDEV'].includes(error.code)
      ? overwriteInPlace(path, bytes)
      : { error: codeOf(error) };
    discard();
    return result;
  }
}

function writeDirectly(path, bytes) {
  let fd;
  try {
    fd = openSync(path, 'w');
  } catch (error) {
    return { error: codeOf(error) };
  }
  let blockSize = 0;
  try {
    try {
      blockSize = fstatSync(fd).blksize;
      for (let offset = 0; offset < bytes.length;) {
        try {
          offset += writeSync(fd, bytes, offset);
        } catch (error) {
          if (error.code !== 'EAGAIN') throw error;
        }
      }
    } finally {
      closeSync(fd);
    }
    return { error: null };
  } catch (error) {
    return { error: codeOf(error), whileWriting: true, blockSize };
  }
}

function sameFile(a, b) {
  return a.dev === b.dev && a.ino === b.ino;
}

// Writes `bytes` at `path`. Returns { error: null } when written, else { error: a Node
// error code, damaged, restoreError }: `path` is as it was unless `damaged`.
export function writeOutput(path, bytes) {
  let named;
  try {
    named = statSync(path, { bigint: true });
  } catch (error) {
    return error.code === 'ENOENT' ? replaceByRename(followLinks(path), null, path, bytes) : { error: codeOf(error) };
  }
  if (named.isDirectory()) return { error: 'EISDIR' };
  if (!named.isFile()) return writeDirectly(path, bytes);
  try {
    closeSync(openSync(path, constants.O_WRONLY)); // refuse a file this user could not overwrite
  } catch (error) {
    return { error: codeOf(error) };
  }
  const target = followLinks(path);
  let followed = null;
  try {
    followed = statSync(target, { bigint: true });
  } catch {
    // a link whose text names no file
  }
  if (followed === null || !sameFile(followed, named) || named.nlink > 1n) {
    return overwriteInPlace(path, bytes);
  }
  return replaceByRename(target, { uid: Number(named.uid), gid: Number(named.gid), mode: Number(named.mode) }, path, bytes);
}

// Creates the folder and those above it that are missing, as mkdir -p does. Returns
// null, or the code of the failure.
export function makeFolders(path) {
  if (path === '') return null;
  let info;
  try {
    info = statSync(path);
  } catch {
    // Only when the folder is missing: once a folder, not once a file saved there.
    const parts = [];
    for (let slash = path.indexOf('/', 1); ; slash = path.indexOf('/', slash + 1)) {
      parts.push(slash === -1 ? path : path.slice(0, slash));
      if (slash === -1) break;
    }
    for (const prefix of parts) {
      try {
        mkdirSync(prefix, 0o777);
      } catch (error) {
        if (error.code !== 'EEXIST') return codeOf(error);
      }
    }
    try {
      info = statSync(path);
    } catch (error) {
      return codeOf(error);
    }
  }
  return info.isDirectory() ? null : 'ENOTDIR';
}

// makeFolders for the folder that `path` is in.
export function makeParentFolders(path) {
  const slash = path.lastIndexOf('/');
  return slash <= 0 ? null : makeFolders(path.slice(0, slash));
}
