// Run as its own process by the pool tests: a pool that did its work must not keep Node
// running, closed ('close') or not ('idle').
import { readFileSync } from 'node:fs';

import { createPool } from '../../src/index.js';

const [how, file] = process.argv.slice(2);
const pool = createPool({ size: 2 });
const pngs = await Promise.all([pool.fix(readFileSync(file)), pool.fix(readFileSync(file), { premul: true })]);
if (how === 'close') await pool.close();
process.stdout.write(`${pngs.map((png) => png.length).join(' ')}\n`);
