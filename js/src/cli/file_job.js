// One file's work, as a worker does it: the input read whole, then the library's run of
// the native tool on its bytes (js/src/wasm.js runBytes). Saving is left to the main
// thread (output_file.js).
import { STATUS, WasmFailure, decodeBytes, runBytes } from '../wasm.js';
import { readInput } from './input_file.js';

// A single run keeps the native tool's one message for every input that cannot be opened,
// read or decoded (scripts may match it); batch mode (`explainFailures`) names the cause.
function readFailureText(read, explainFailures) {
  return explainFailures || read.failure === 'stream' || read.failure === 'memory' ? read.text : 'invalid image size (0,0)';
}

// Whether two encoded images decode to the very same pixels.
function samePixels(a, b) {
  const first = decodeBytes(a);
  const second = decodeBytes(b);
  return first.width === second.width && first.height === second.height &&
    Buffer.compare(Buffer.from(first.data.buffer), Buffer.from(second.data.buffer)) === 0;
}

// { png (a Uint8Array, or null when nothing is to be saved), messages: [{ kind, text }],
// unchanged }, the messages the native tool prints for this file up to its save;
// `runOptions` as runBytes takes them. With `inPlace` (and not `reencode`), a result
// whose pixels are the file's own is not to be saved: `unchanged`, as the native tool
// leaves such a file alone.
export function processInput(inputPath, outputPath, runOptions, { inPlace = false, reencode = false } = {}) {
  // A verdict from the header alone is the same for the first bytes as for the whole.
  const judgeHead = (head) => {
    const run = runBytes(head, runOptions, inputPath, outputPath);
    return run.status === STATUS.NOT_AN_IMAGE || run.status === STATUS.TOO_LARGE ? run.messages : null;
  };
  const read = readInput(inputPath, judgeHead);
  if (read.refused !== undefined) return { png: null, messages: read.refused };
  if (read.failure !== undefined) {
    return { png: null, messages: [{ kind: 'error', text: readFailureText(read, runOptions.explainFailures) }] };
  }
  try {
    const run = runBytes(read.bytes, runOptions, inputPath, outputPath);
    if (inPlace && !reencode && run.png !== null && samePixels(read.bytes, run.png)) {
      return { png: null, messages: run.messages, unchanged: true };
    }
    return { png: run.png, messages: run.messages };
  } catch (error) {
    if (error instanceof WasmFailure || error instanceof RangeError) {
      return { png: null, messages: [{ kind: 'error', text: 'out of memory' }] };
    }
    throw error;
  }
}
