// Batch mode (-o DIR, -inplace): the files found, run on -j workers, each file's block
// printed as it ends, and the totals (src/tool/main.cpp's run_batch_mode, batch_run.cpp).
import { availableParallelism, cpus } from 'node:os';
import { errnoText } from './errno_text.js';
import { oneLineEach, printError, printMessages, printOut, printsAny, shownName } from './messages.js';
import { keepShard, planBatch } from './batch_plan.js';
import { makeFolders } from './output_file.js';
import { OPERATION_NAMES, runOptionsOf } from './options.js';
import { REDRAW_MS, startProgress } from './progress.js';
import { saveProcessed } from './save_file.js';
import { startWorker } from './worker_handle.js';

export function defaultJobCount() {
  return typeof availableParallelism === 'function' ? availableParallelism() : Math.max(cpus().length, 1);
}

// Counts the files and prints each one's block, with the progress line around them.
function reporter(files, quiet, operationName) {
  const totals = { saved: 0, unchanged: 0, failed: 0, skipped: 0 };
  const progress = quiet ? null : startProgress(files.length, files.reduce((sum, file) => sum + file.inputBytes, 0));
  let doneFiles = 0;
  let doneBytes = 0;
  const ticker = progress !== null ? setInterval(() => {
    progress.erase();
    progress.draw(doneFiles, doneBytes);
  }, REDRAW_MS) : null;
  return {
    fileDone(file, { saved, unchanged, messages }) {
      ++doneFiles;
      doneBytes += file.inputBytes;
      if (file.skipped !== '') ++totals.skipped;
      else if (unchanged) ++totals.unchanged;
      else if (saved) ++totals.saved;
      else ++totals.failed;
      if (printsAny(messages, quiet)) {
        progress?.erase();
        printMessages(oneLineEach(messages, file, operationName, unchanged), quiet, shownName(file.input));
      }
      if (progress !== null && progress.sinceDrawn() >= REDRAW_MS) {
        progress.erase();
        progress.draw(doneFiles, doneBytes);
      }
    },
    finish() {
      if (ticker !== null) clearInterval(ticker);
      progress?.erase();
      return totals;
    },
  };
}

// Runs the files in their order on `jobs` workers (no more than there are files), each
// saved and reported on this thread as soon as it is done.
async function runFiles(files, line, mode) {
  const report = reporter(files, line.quiet, OPERATION_NAMES[line.operation]);
  const runOptions = runOptionsOf(line, true);
  const saveOptions = { explainFailures: true, makeOutputFolder: mode === 'output_folder', keepEqualOutput: true };
  // In place, a file whose pixels would not change is left alone, unless -compress or
  // -strip asks for a new encoding.
  const inPlace = mode === 'in_place';
  const reencode = line.compressGiven || line.strip;
  const jobs = line.jobs !== 0 ? line.jobs : defaultJobCount();
  let next = 0;
  const lane = async () => {
    let worker = null;
    try {
      for (let i = next++; i < files.length; i = next++) {
        const file = files[i];
        if (file.error !== '') {
          report.fileDone(file, { saved: false, messages: [{ kind: 'error', text: file.error }] });
          continue;
        }
        if (file.skipped !== '') {
          report.fileDone(file, { saved: false, messages: [{ kind: 'warning', text: file.skipped }] });
          continue;
        }
        worker ??= startWorker();
        const processed = await worker.run({ input: file.input, output: file.output, runOptions, inPlace, reencode });
        if (processed.broken) {
          worker.stop();
          worker = null;
        }
        report.fileDone(file, saveProcessed(processed, file.output, saveOptions));
      }
    } finally {
      await worker?.stop();
    }
  };
  await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, lane));
  return report.finish();
}

// The whole batch run after the banner and the options; its exit status.
export async function runBatchMode(line) {
  if (line.names.length === 0) {
    printError('Error: no input files\n');
    return 1;
  }
  const mode = line.inPlace ? 'in_place' : 'output_folder';
  const outputFolder = line.outputFolder ?? '';
  const plan = planBatch(line.names, mode, outputFolder);
  if (plan.error !== '') {
    printError(`Error: ${plan.error}\n`);
    return 1;
  }
  if (mode === 'output_folder') {
    const failure = makeFolders(outputFolder);
    if (failure !== null) {
      printError(`Error: cannot create the folder ${outputFolder}: ${errnoText(failure)}\n`);
      return 1;
    }
  }
  const files = line.shard !== null ? keepShard(plan.files, line.shard.index, line.shard.count) : plan.files;
  const totals = await runFiles(files, line, mode);
  const unchanged = totals.unchanged > 0 ? `, ${totals.unchanged} unchanged` : '';
  const skipped = totals.skipped > 0 ? `, ${totals.skipped} skipped` : '';
  if (!line.quiet || totals.failed > 0) {
    printOut(`${totals.saved} ${totals.saved === 1 ? 'file' : 'files'} saved${unchanged}, ${totals.failed} failed${skipped}\n`);
  }
  return totals.failed === 0 ? 0 : 1;
}
