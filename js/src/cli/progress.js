// The progress line of a batch run on a terminal (src/tool/batch_run.cpp's Reporter):
// "halofix: 853 of 2600 files, 12.3 MB/s, 0:42 left" at the bottom of standard error,
// erased before each file's block and drawn again after, at most ten times a second.
import { isatty } from 'node:tty';
import { printError } from './messages.js';

export const REDRAW_MS = 100;

function durationText(seconds) {
  const whole = Math.floor(seconds + 0.5);
  const two = (n) => String(n).padStart(2, '0');
  if (whole >= 3600) return `${Math.floor(whole / 3600)}:${two(Math.floor(whole / 60) % 60)}:${two(whole % 60)}`;
  return `${Math.floor(whole / 60)}:${two(whole % 60)}`;
}

// The line for a terminal `width` columns wide, whole fields dropped until it fits (the
// rate before the time left), down to "853/2600"; '' where not even that fits. A cut
// figure ("853 of 26") would mislead.
export function progressLine(done, total, rate, left, width) {
  const files = `${done} of ${total} files`;
  const forms = [[`halofix: ${files}`, rate, left], [`halofix: ${files}`, left], [files, left], [`halofix: ${files}`],
    [files], [`${done}/${total}`]];
  for (const form of forms) {
    const line = form.filter((field) => field !== '').join(', ');
    if (line.length <= width) return line;
  }
  return '';
}

// { erase(), draw(doneFiles, doneBytes), sinceDrawn() } when standard error is a terminal,
// else null.
export function startProgress(totalFiles, totalBytes) {
  if (!isatty(2)) return null;
  const started = Date.now();
  let drawn = false;
  let drawnAt = 0;
  return {
    erase() {
      if (drawn) printError('\r\x1b[K');
      drawn = false;
    },
    draw(doneFiles, doneBytes) {
      drawnAt = Date.now();
      const seconds = (drawnAt - started) / 1000;
      const rate = seconds > 0 ? doneBytes / seconds : 0;
      const left = rate > 0 && doneFiles > 0 ? `${durationText((totalBytes - doneBytes) / rate)} left` : '';
      // The last column is left free, as writing there wraps on some terminals.
      const columns = process.stderr.columns;
      const width = columns > 0 ? columns - 1 : Infinity;
      printError(progressLine(doneFiles, totalFiles, `${(rate / 1e6).toFixed(1)} MB/s`, left, width));
      drawn = true;
    },
    sinceDrawn() {
      return Date.now() - drawnAt;
    },
  };
}
