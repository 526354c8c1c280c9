// What the page benchmarks measure besides time: the memory of every Chromium process this
// Node process started (the sum of their proportional set sizes, so that memory they
// share counts once), sampled until stopped; a command's peak resident size by
// /usr/bin/time; and the longest stall of the page's own thread, from a timer on it.
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { performance } from 'node:perf_hooks';

// The processes below `root` (this one by default), by reading /proc.
function descendants(root = process.pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(name), ppid);
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const wanted = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (wanted.has(ppid) && !wanted.has(pid)) {
        wanted.add(pid);
        found.push(pid);
        grew = true;
      }
    }
  }
  return found;
}

function pssKiB(pid) {
  try {
    const match = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

// Samples the memory of this process's descendants every `everyMs`; stop() resolves to
// the peak of their sum, in bytes.
export function sampleMemory(everyMs = 200) {
  let peak = 0;
  const take = () => {
    const sum = descendants().reduce((total, pid) => total + pssKiB(pid), 0) * 1024;
    peak = Math.max(peak, sum);
  };
  take();
  const timer = setInterval(take, everyMs);
  return {
    stop() {
      clearInterval(timer);
      take();
      return peak;
    },
  };
}

// Runs `command` with `args`: { seconds, peakBytes } (wall time, peak resident size).
export function timedRun(command, args) {
  const start = performance.now();
  const run = spawnSync('/usr/bin/time', ['-f', '%M', command, ...args], { encoding: 'utf8' });
  const seconds = (performance.now() - start) / 1000;
  if (run.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${run.stderr}`);
  const lines = run.stderr.trim().split('\n');
  return { seconds, peakBytes: Number(lines.at(-1)) * 1024 };
}

// For page.addInitScript: the page's thread records the longest gap between ticks of a
// 10 ms timer, from when `window.stallWatch.reset()` is called, and every gap over 50 ms
// as [when, how long].
export function watchStalls() {
  const watch = { longest: 0, at: 0, since: performance.now(), last: performance.now(), ticks: 0, stalls: [] };
  watch.reset = () => {
    watch.longest = 0;
    watch.stalls = [];
    watch.since = performance.now();
    watch.last = watch.since;
    watch.ticks = 0;
  };
  setInterval(() => {
    const now = performance.now();
    if (now - watch.last > 50) watch.stalls.push([Math.round(watch.last - watch.since), Math.round(now - watch.last)]);
    if (now - watch.last > watch.longest) {
      watch.longest = now - watch.last;
      watch.at = watch.last - watch.since; // when it began, from reset()
    }
    watch.last = now;
    watch.ticks += 1;
  }, 10);
  window.stallWatch = watch;
}

export function cpuLoad() {
  return execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).split(' ').slice(0, 3).join(' ');
}
