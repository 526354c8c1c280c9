// The single run, `halofix [options] input output` (src/tool/main.cpp's run_single): the
// refusals made before anything is read, the run, the save and its messages.
import { fstatSync, statSync } from 'node:fs';
import { isatty } from 'node:tty';
import { printError, printMessages } from './messages.js';
import { COMPRESSIONS, runOptionsOf } from './options.js';
import { saveProcessed } from './save_file.js';
import { startWorker } from './worker_handle.js';

function lowerAscii(text) {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

function statOrNull(path) {
  try {
    return statSync(path, { bigint: true });
  } catch {
    return null;
  }
}

const sameFile = (a, b) => a.dev === b.dev && a.ino === b.ino;

// Whether the output would overwrite the input: the same name up to ASCII case, or
// another name (a relative path, a link) for the same existing file.
function isInPlace(inputPath, outputPath) {
  if (lowerAscii(inputPath) === lowerAscii(outputPath)) return true;
  const input = statOrNull(inputPath);
  const output = statOrNull(outputPath);
  return input !== null && output !== null && sameFile(input, output);
}

// The stream of messages (standard output or error) that the output path names, if any:
// the PNG and the lines would be mixed into one broken file. A device that is not a
// terminal (/dev/null) takes both harmlessly.
function messageStreamNamed(outputPath) {
  const output = statOrNull(outputPath);
  if (output === null) return null;
  for (const [fd, name] of [[1, 'standard output'], [2, 'standard error']]) {
    let stream;
    try {
      stream = fstatSync(fd, { bigint: true });
    } catch {
      continue;
    }
    if (sameFile(stream, output) && (!stream.isCharacterDevice() || isatty(fd))) return name;
  }
  return null;
}

// The exit status of the run.
export async function runSingle(line, inputPath, outputPath) {
  if (isInPlace(inputPath, outputPath)) {
    printError('Error: In-place conversion is not supported.\n');
    return 1;
  }
  const stream = messageStreamNamed(outputPath);
  if (stream !== null) {
    printError(`Error: ${outputPath} is ${stream}, where messages go: give a file or a pipe such as >(consumer)\n`);
    return 1;
  }
  // On a worker, so that a signal ends the run at once, not after the image's work.
  const worker = startWorker();
  let processed;
  try {
    processed = await worker.run({ input: inputPath, output: outputPath, runOptions: runOptionsOf(line, false) });
  } finally {
    await worker.stop();
  }
  // At the default level the native tool writes through libpng, whose write errors are its own.
  const libpngWrites = line.compression === COMPRESSIONS.default;
  const { saved, messages } = saveProcessed(processed, outputPath, { explainFailures: false, makeOutputFolder: false, libpngWrites });
  printMessages(messages, line.quiet);
  return saved ? 0 : 1;
}
