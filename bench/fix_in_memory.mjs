// The WebAssembly side of bench/wasm_vs_native.sh: the same as halofix_fix_in_memory
// (bench/fix_in_memory.cpp), through the npm package's call into the WebAssembly build.
// Prints the milliseconds of each pass, one a line.
//
//   node bench/fix_in_memory.mjs fast|default|small REPETITIONS FILE...
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { runBytes } from '../js/src/wasm.js';

const [level, repetitionsText, ...files] = process.argv.slice(2);
const compression = { default: 0, fast: 1, small: 2 }[level];
if (compression === undefined || files.length === 0) {
  console.error('usage: node bench/fix_in_memory.mjs fast|default|small REPETITIONS FILE...');
  process.exit(2);
}
const options = { operation: 0, radius: -1, fill: 0, compression, strip: false, explainFailures: true };
const inputs = files.map((file) => readFileSync(file));
let outputBytes = 0;
for (let pass = 0; pass < Number(repetitionsText); ++pass) {
  const start = performance.now();
  outputBytes = 0;
  for (const input of inputs) {
    const run = runBytes(input, options, 'in', 'out');
    outputBytes += run.png ? run.png.length : 0;
  }
  console.log((performance.now() - start).toFixed(3));
}
console.error(`wasm: ${inputs.length} files, ${outputBytes} bytes out`);
