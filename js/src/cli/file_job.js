// One file's work, as a worker does it: the input read whole, then the library's run of
// the native tool on its bytes (js/src/wasm.js runBytes). Saving is left to the main
// thread (output_file.js).
import { STATUS, WasmFailure, runBytes } from '../wasm.js';
import { readInput } from './input_file.js';

// A single run keeps the native tool's one message for every input that cannot be opened,
// read or decoded (scripts may match it); batch mode (`explainFailures`) names the cause.
function readFailureText(read, explainFailures) {
  return explainFailures || read.failure === 'stream' || read.failure === 'memory' ? read.text : 'invalid image size (0,0)';
}

// { png (a Uint8Array, or null when nothing is to be saved), messages: [{ kind, text }] },
// the messages the native tool prints for this file up to its save; `runOptions` as
// runBytes takes them.
export function processInput(inputPath, outputPath, runOptions) {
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
    return { png: run.png, messages: run.messages };
  } catch (error) {
    if (error instanceof WasmFailure || error instanceof RangeError) {
      return { png: null, messages: [{ kind: 'error', text: 'out of memory' }] };
    }
    throw error;
  }
}
