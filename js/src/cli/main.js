// The command line, `halofix [options] ...`, on Node: the native tool's options, messages,
// exit statuses and output bytes (src/tool/main.cpp), over the library's WebAssembly
// build. From the banner to the exit status.
import { readFileSync } from 'node:fs';
import { runBatchMode } from './batch_run.js';
import { printError, printOut } from './messages.js';
import { isQuiet, scanOptions } from './options.js';
import { installSignalEnding } from './signals.js';
import { runSingle } from './single_run.js';
import { HELP, USAGE } from './usage.js';

const { version } = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8'));

// `args` without node and the script. Resolves to the exit status.
export async function main(args) {
  installSignalEnding();
  // -q: a run that succeeds prints nothing; what was asked for (version, help, usage)
  // still comes with the banner.
  const quiet = isQuiet(args);
  const banner = () => printOut(`halofix v${version}\n`);
  if (!quiet) banner();
  const scanned = scanOptions(args);
  switch (scanned.scan) {
    case 'help':
      if (quiet) banner();
      printOut(HELP);
      return 0;
    case 'version':
      if (quiet) banner();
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
    if (quiet) banner();
    printOut(USAGE);
    return 0;
  }
  return runSingle(line, line.names[0], line.names[1]);
}
