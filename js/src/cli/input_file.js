// Reading an input file whole, for the library's run on bytes in memory; failures named
// as the native tool names them (src/lib/image_input.cpp's failure_text).
import { closeSync, fstatSync, openSync, readSync } from 'node:fs';
import { errnoText } from './errno_text.js';

// As the native tool: an endless pipe or device must not fill memory.
const MAX_STREAM_BYTES = 4 * 2 ** 30;
const CHUNK = 1 << 20;

function sameFile(before, after) {
  return before.size === after.size && before.mtimeNs === after.mtimeNs && before.ctimeNs === after.ctimeNs;
}

// Judged once this much has come: enough for any header the decoders read.
const HEAD_BYTES = 64 * 1024;

function readStream(fd, judgeHead) {
  const chunks = [];
  let total = 0;
  let judged = false;
  for (;;) {
    if (!judged && total >= HEAD_BYTES) {
      // Junk (/dev/zero) and headers over the limit end the read at once, as the native
      // tool's do; anything else is read to its end.
      judged = true;
      const refused = judgeHead(Buffer.concat(chunks, total));
      if (refused !== null) return { refused };
    }
    let chunk;
    try {
      chunk = Buffer.allocUnsafe(CHUNK);
    } catch {
      return { failure: 'stream', text: 'cannot buffer input from a pipe or device: Cannot allocate memory' };
    }
    let got;
    try {
      got = readSync(fd, chunk, 0, CHUNK, null);
    } catch (error) {
      if (error.code === 'EAGAIN') continue;
      return { failure: 'read', text: `cannot read: ${errnoText(error)}` };
    }
    if (got === 0) return { bytes: Buffer.concat(chunks, total) };
    total += got;
    if (total > MAX_STREAM_BYTES) {
      return { failure: 'stream', text: 'input from a pipe or device is over 4 GiB; give it as a file instead' };
    }
    chunks.push(chunk.subarray(0, got));
  }
}

// A regular file's bytes, refused when another program wrote to it while it was read: the
// pixels would be a mix of old and new.
function readRegular(fd, before) {
  let bytes;
  try {
    bytes = Buffer.allocUnsafe(Number(before.size));
  } catch {
    return { failure: 'memory', text: 'out of memory' };
  }
  let total = 0;
  try {
    for (let got; total < bytes.length && (got = readSync(fd, bytes, total, bytes.length - total, null)) > 0;) {
      total += got;
    }
    if (total < bytes.length || readSync(fd, Buffer.alloc(1), 0, 1, null) !== 0) {
      return { failure: 'changed', text: 'changed while being read' };
    }
  } catch (error) {
    return { failure: 'read', text: `cannot read: ${errnoText(error)}` };
  }
  if (!sameFile(before, fstatSync(fd, { bigint: true }))) {
    return { failure: 'changed', text: 'changed while being read' };
  }
  return { bytes };
}

// { bytes } or { failure: 'open' | 'read' | 'stream' | 'changed' | 'memory', text }. A pipe or
// device is read to its end, unless `judgeHead(firstBytes)` refuses it from its first
// bytes: then { refused }, what judgeHead returned.
export function readInput(path, judgeHead) {
  let fd;
  try {
    fd = openSync(path, 'r');
  } catch (error) {
    return { failure: 'open', text: `cannot open: ${errnoText(error)}` };
  }
  try {
    let info;
    try {
      info = fstatSync(fd, { bigint: true });
    } catch (error) {
      return { failure: 'open', text: `cannot open: ${errnoText(error)}` };
    }
    if (info.isDirectory()) return { failure: 'open', text: `cannot open: ${errnoText('EISDIR')}` };
    return info.isFile() ? readRegular(fd, info) : readStream(fd, judgeHead);
  } finally {
    closeSync(fd);
  }
}
