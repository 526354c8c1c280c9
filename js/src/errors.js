// The package's errors: HalofixError for what the library refuses (a file it cannot
// decode, a PNG it cannot encode), RangeError for memory running out, TypeError and
// RangeError for wrong arguments; and their plain-data form, in which they cross from a
// worker to the thread that asked.
import { STATUS, WasmFailure, statusText } from './wasm.js';

// A file that cannot be decoded or encoded, with the tool's message ("truncated",
// "not an image this tool reads"). `status` is the C API's number (STATUS), `statusText`
// its short name, the library's own unless given (an error that comes from a worker
// brings it along: the calling thread may have no instance to ask).
export class HalofixError extends Error {
  constructor(message, status, text = statusText(status)) {
    super(message);
    this.name = 'HalofixError';
    this.status = status;
    this.statusText = text;
  }
}

// The library's failure as the error a caller gets. Running out of memory is no fault of
// the file, and JavaScript says so with RangeError, as for an ArrayBuffer it cannot make.
export function publicError(error) {
  if (error instanceof WasmFailure) {
    if (error.status === STATUS.OUT_OF_MEMORY) {
      return new RangeError(error.message.startsWith('out of memory') ? error.message : `out of memory: ${error.message}`);
    }
    return new HalofixError(error.message, error.status);
  }
  return error;
}

// Runs `work`, turning a library failure into its public error.
export function libraryCall(work) {
  try {
    return work();
  } catch (error) {
    throw publicError(error);
  }
}

// What a worker sends back for an error: its kind, message and status. Errors whose kind
// the caller cannot rebuild come as plain Error with their name in the message.
export function errorToData(error) {
  if (error instanceof HalofixError) {
    return { kind: 'HalofixError', message: error.message, status: error.status, statusText: error.statusText };
  }
  if (error instanceof TypeError || error instanceof RangeError) {
    return { kind: error.name, message: error.message };
  }
  const name = error?.name ?? 'Error';
  return { kind: 'Error', message: `${name}: ${error?.message ?? String(error)}` };
}

export function errorFromData(data) {
  switch (data.kind) {
    case 'HalofixError': return new HalofixError(data.message, data.status, data.statusText);
    case 'TypeError': return new TypeError(data.message);
    case 'RangeError': return new RangeError(data.message);
    default: return new Error(data.message);
  }
}
