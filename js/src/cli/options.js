// The command line's options, read and checked as the native tool reads them
// (src/tool/main.cpp): the same options, limits, order of checks and error lines, so
// that a bad one stops the run before anything is touched.

const MAX_RADIUS = 65535;
const MAX_JOBS = 1024;
const MAX_SHARDS = 1000000000;
const MAX_MEMORY_MIB = 2 ** 30;

// The C API's numbers (include/halofix.h), which runBytes takes.
const RADIUS_DEFAULT = -1;
const RADIUS_ALL = 0;
const FILLS = { mean: 0, smooth: 1 };
export const COMPRESSIONS = { default: 0, fast: 1, small: 2 };
export const OPERATION_NAMES = ['dilate', 'premul'];

const ALL_OPTIONS = ['-premul', '-radius', '-fill', '-compress', '-strip', '-o', '-inplace', '-j', '-q', '-mem',
  '-shard', '-check', '-update', '-json', '-measure', '-files-from', '-0', '-base', '-opaque', '-exclude', '-prune',
  '-stamp', '-h', '--help', '--version'];
// The native tool's options for a build step, which this command does not have (README.md,
// "Where it differs"): refused by name rather than taken for unknown.
const NATIVE_ONLY = ['-check', '-update', '-json', '-measure', '-files-from', '-0', '-base', '-opaque', '-exclude',
  '-prune', '-stamp'];

// Whether -q is among the options, read before anything is printed: a quiet run that
// succeeds prints nothing, not even the banner. Values of options are passed over.
export function isQuiet(args) {
  for (let next = 0; next < args.length && args[next].startsWith('-') && args[next] !== '--'; ++next) {
    if (args[next] === '-q') return true;
    if (['-radius', '-fill', '-compress', '-o', '-j', '-mem', '-shard', '-files-from', '-base', '-opaque',
      '-exclude', '-stamp'].includes(args[next])) {
      ++next;
    }
  }
  return false;
}

// Decimal digits only, from 1 to `max`; 0 for anything else.
function parseCount(text, max) {
  if (text === '') return 0;
  let value = 0;
  for (const c of text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c.charCodeAt(0) - 48);
    if (value > max) return 0;
  }
  return value;
}

// "K/N" with 0 <= K < N <= MAX_SHARDS, both decimal digits: what is wrong, or ''.
function shardFault(text) {
  const form = ' (K/N with K < N)';
  const slash = text.indexOf('/');
  if (slash <= 0 || slash === text.length - 1) return { fault: form };
  const indexText = text.slice(0, slash);
  const countText = text.slice(slash + 1);
  if (/[^0-9]/.test(indexText) || /[^0-9]/.test(countText)) return { fault: form };
  const count = parseCount(countText, MAX_SHARDS);
  if (count === 0 && /[^0]/.test(countText)) return { fault: ` (N is at most ${MAX_SHARDS})` };
  const digits = indexText.search(/[^0]/);
  if (count === 0 || (digits !== -1 && indexText.length - digits > 10)) return { fault: form };
  const index = Number(indexText);
  return index < count ? { fault: '', index, count } : { fault: form };
}

// Whether an argument among the file names is one of the options: `halofix *.png -o out`
// would take a file for the output. A single run keeps -premul's old meaning there.
function isMisplacedOption(argument, singleRun) {
  if (singleRun && argument === '-premul') return false;
  return ALL_OPTIONS.includes(argument);
}

// Reads `args` (process.argv without node and the script). Returns { scan: 'names',
// line } with the options and `line.names`; { scan: 'help' } or { scan: 'version' };
// or { scan: 'failed', error } with the whole error line.
export function scanOptions(args) {
  const line = {
    operation: 0,
    radius: RADIUS_DEFAULT,
    fill: FILLS.mean,
    compression: COMPRESSIONS.default,
    strip: false,
    compressGiven: false,
    radiusGiven: false,
    fillGiven: false,
    outputFolder: null,
    inPlace: false,
    jobs: 0, // 0: one a CPU
    memoryMib: 0, // accepted and checked; see "Where it differs" in README.md
    quiet: false,
    shard: null, // { index, count }
    names: [],
  };
  const failed = (error) => ({ scan: 'failed', error: `Error: ${error}\n` });
  let next = 0;
  let optionsEnded = false;
  for (; next < args.length && args[next][0] === '-'; ++next) {
    const option = args[next];
    if (option === '--') {
      ++next;
      optionsEnded = true;
      break;
    }
    const takesValue = ['-radius', '-fill', '-compress', '-o', '-j', '-mem', '-shard'].includes(option);
    if (takesValue && next + 1 >= args.length) return failed(`${option} needs a value`);
    const value = takesValue ? args[++next] : undefined;
    switch (option) {
      case '-premul': line.operation = 1; break;
      case '-strip': line.strip = true; break;
      case '-radius': {
        const passes = value === 'all' ? RADIUS_ALL : parseCount(value, MAX_RADIUS);
        if (value !== 'all' && passes === 0) return failed(`invalid radius ${value}`);
        line.radius = passes;
        line.radiusGiven = true;
        break;
      }
      case '-fill':
        if (!Object.hasOwn(FILLS, value)) return failed(`invalid fill ${value}`);
        line.fill = FILLS[value];
        line.fillGiven = true;
        break;
      case '-compress':
        if (!Object.hasOwn(COMPRESSIONS, value)) return failed(`invalid compression ${value}`);
        line.compression = COMPRESSIONS[value];
        line.compressGiven = true;
        break;
      case '-o':
        if (value === '') return failed('-o needs a folder name');
        line.outputFolder = value;
        break;
      case '-inplace': line.inPlace = true; break;
      case '-j':
        line.jobs = parseCount(value, MAX_JOBS);
        if (line.jobs === 0) return failed(`invalid job count ${value} (1 to 1024)`);
        break;
      case '-mem':
        line.memoryMib = parseCount(value, MAX_MEMORY_MIB);
        if (line.memoryMib === 0) return failed(`invalid memory size ${value} (MiB, 1 to ${MAX_MEMORY_MIB})`);
        break;
      case '-q': line.quiet = true; break;
      case '-shard': {
        const shard = shardFault(value);
        if (shard.fault !== '') return failed(`invalid shard ${value}${shard.fault}`);
        line.shard = { index: shard.index, count: shard.count };
        break;
      }
      case '-h':
      case '--help': return { scan: 'help' };
      case '--version': return { scan: 'version' }; // the banner is the version
      default:
        if (NATIVE_ONLY.includes(option)) {
          return failed(`${option} is the native tool's only: npx halofix has no build-step options`);
        }
        return failed(`unknown option ${option}`);
    }
  }
  line.names = args.slice(next);
  // "--" ends the options only where options are read: among the file names it is a
  // name like any other, so a batch option after it is still refused.
  const singleRun = line.outputFolder === null && !line.inPlace;
  if (!optionsEnded) {
    const misplaced = line.names.find((name) => isMisplacedOption(name, singleRun));
    if (misplaced !== undefined) return failed(`options go before the file names: ${misplaced}`);
  }
  if (line.radiusGiven && line.operation === 1) return failed('-radius applies to dilate only');
  if (line.fillGiven && line.operation === 1) return failed('-fill applies to dilate only');
  if (line.outputFolder !== null && line.inPlace) return failed('-o and -inplace cannot be used together');
  if (line.shard !== null && singleRun) return failed('-shard needs -o DIR or -inplace');
  return { scan: 'names', line };
}

// What runBytes (js/src/wasm.js) takes for these options.
export function runOptionsOf(line, explainFailures) {
  return {
    operation: line.operation,
    radius: line.radius,
    fill: line.fill,
    compression: line.compression,
    strip: line.strip,
    explainFailures,
  };
}
