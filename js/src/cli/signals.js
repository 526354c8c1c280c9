// The signals that end a run. Outputs are saved only on the main thread, synchronously
// (output_file.js), and a signal's listener runs only between such stretches: so a run
// ended by a signal leaves no temporary file, and never falls between a file put in place
// and its line. The listener ends the process by the same signal, that the caller sees
// what ended it; the workers end with it.
const ENDING_SIGNALS = process.platform === 'win32'
  ? ['SIGINT', 'SIGBREAK', 'SIGHUP']
  : ['SIGHUP', 'SIGINT', 'SIGQUIT', 'SIGTERM', 'SIGALRM', 'SIGUSR2', 'SIGXCPU', 'SIGVTALRM', 'SIGPROF',
    'SIGPOLL', 'SIGPWR'];

function endBy(signal) {
  for (const name of ENDING_SIGNALS) {
    process.removeAllListeners(name);
  }
  process.kill(process.pid, signal);
}

export function installSignalEnding() {
  for (const signal of ENDING_SIGNALS) {
    try {
      process.on(signal, endBy);
    } catch {
      // not a signal on this system
    }
  }
}
