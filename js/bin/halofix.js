#!/usr/bin/env node
// halofix's command line (js/src/cli/main.js).
import { main } from '../src/cli/main.js';

try {
  process.exitCode = await main(process.argv.slice(2));
} catch (error) {
  // The reader of the messages went away: nothing more can be said.
  if (error?.code !== 'EPIPE') throw error;
  process.exit(1);
}
