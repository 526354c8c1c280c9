// The command line, `halofix [options] ...`, on Node: the native tool's options, messages,
// exit statuses and output bytes (src/tool/main.cpp), over the library's WebAssembly
// build. From the banner to the exit status.
import { readFileSync } from 'node:fs';
import { runBatchMode } from './batch_run.js';
import { printError, printOut } from './messages.js';
import { scanOptions } from './options.js';
import { installSignalEnding } from './signals.js';
import { runSingle } from './single_run.js';
import { HELP, USAGE } from './usage.js';

const { version } = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8'));

// `args` without node and the script. Resolves to the exit status.
export async function main(args) {
  installSignalEnding();
  printOut(`halofix v${version}\n`);
  const scanned = scanOptions(args);
  switch (scanned.scan) {
    case 'help':
      printOut(HELP);
      return 0;
    case 'version':
      return 0; // the banner is the version
    case 'failed':
      printError(scanned.error);
      return 1;
    default:
      break;
  }
  const { line } = scanned;
  if (line.outputFolder !== null || line.inPlace) return runBatchMode(line);
  if (line.names.length < 2) {
    printOut(USAGE);
    return 0;
  }
  return runSingle(line, line.names[0], line.names[1]);
}
