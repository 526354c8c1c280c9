// Saving a processed file and the messages that say how it went, as the native tool
// words them (src/lib/process_file.cpp): the summary line once the file is in place, or
// the failed save in its stead.
import { errnoText } from './errno_text.js';
import { closeSync, fstatSync, openSync, readSync } from 'node:fs';
import { makeParentFolders, writeOutput } from './output_file.js';

// The native tool's single run writes the default level's file through libpng onto a stdio
// stream, whose buffer is the file's block size: a write that fails once the file has
// outgrown that buffer fails inside libpng, which ends the run with its own words; one
// that fails only when the stream is closed, after libpng, is the failed save.
function failsInsideLibpng(written, size) {
  return written.whileWriting === true && written.blockSize > 0 && size > written.blockSize;
}

function failedSaveMessage(written, outputPath, explainFailures, libpngWrites, size) {
  if (libpngWrites && !explainFailures && !written.damaged && failsInsideLibpng(written, size)) {
    return { kind: 'libpng_error', text: 'Write Error' };
  }
  if (written.damaged) {
    // Not "cannot save": the file has changed, and the user must know it is broken.
    return {
      kind: 'error',
      text: `${outputPath} is damaged: writing it stopped part-way (${errnoText(written.error)}) and its old content could not be put back (${errnoText(written.restoreError)})`,
    };
  }
  if (explainFailures) return { kind: 'error', text: `cannot save ${outputPath}: ${errnoText(written.error)}` };
  return { kind: 'save_error', text: outputPath };
}

// Whether the regular file at `path` holds exactly `bytes`.
function fileHolds(path, bytes) {
  let fd;
  try {
    fd = openSync(path, 'r');
  } catch {
    return false;
  }
  try {
    const info = fstatSync(fd);
    if (!info.isFile() || info.size !== bytes.length) return false;
    const held = Buffer.alloc(bytes.length);
    let got = 0;
    while (got < held.length) {
      const read = readSync(fd, held, got, held.length - got, got);
      if (read === 0) return false;
      got += read;
    }
    return held.equals(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length));
  } finally {
    closeSync(fd);
  }
}

// `processed` is what processInput (file_job.js) gave. Returns { saved, unchanged,
// messages }. With `makeOutputFolder` the output's folder is made only now, so that a
// file that fails earlier leaves no folder behind; one that cannot be made shows as the
// failed save. With `keepEqualOutput` (batch mode), an output that already holds the very
// bytes is left as it is, as the native tool leaves it.
export function saveProcessed(processed, outputPath, { explainFailures, makeOutputFolder, keepEqualOutput = false, libpngWrites = false }) {
  if (processed.unchanged) return { saved: true, unchanged: true, messages: processed.messages };
  if (processed.png === null) return { saved: false, messages: processed.messages };
  if (makeOutputFolder) makeParentFolders(outputPath);
  if (keepEqualOutput && fileHolds(outputPath, processed.png)) {
    return { saved: true, unchanged: true, messages: processed.messages };
  }
  const written = writeOutput(outputPath, processed.png);
  if (written.error === null) return { saved: true, messages: processed.messages };
  const messages = processed.messages.filter((message) => message.kind !== 'summary');
  messages.push(failedSaveMessage(written, outputPath, explainFailures, libpngWrites, processed.png.length));
  return { saved: false, messages };
}
