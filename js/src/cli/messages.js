// Printing a run's messages where the native tool prints them (src/tool/messages.cpp,
// src/tool/batch_run.cpp): warnings and summary lines on standard output, errors and
// libpng's own lines on standard error, names quoted so that every message is one line.
import { writeSync } from 'node:fs';

// Whole lines, written at once and synchronously, so that each stream keeps its order and
// no line is still in a buffer when the run ends, by an exit status or by a signal.
function writeAll(fd, text) {
  const bytes = Buffer.from(text);
  for (let offset = 0; offset < bytes.length;) {
    try {
      offset += writeSync(fd, bytes, offset);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
    }
  }
}

export function printOut(text) {
  writeAll(1, text);
}

export function printError(text) {
  writeAll(2, text);
}

function hasControlCharacters(text) {
  return /[\x00-\x1f\x7f]/.test(text);
}

// Control characters as the shell's $'...' quoting writes them: a name holding a newline
// and "Error: ..." cannot pass for a second message.
export function escaped(text) {
  return text.replace(/[\x00-\x1f\x7f]/g, (c) => {
    if (c === '\n') return '\\n';
    if (c === '\t') return '\\t';
    if (c === '\r') return '\\r';
    return `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`;
  });
}

// A name as batch messages show it: as given, '' when empty, $'...' with escapes when it
// holds control characters.
export function shownName(name) {
  if (name === '') return "''";
  if (!hasControlCharacters(name)) return name;
  return `$'${escaped(name.replace(/['\\]/g, (c) => `\\${c}`))}'`;
}

// The line for a message ({ kind, text }, kinds as js/src/wasm.js names them), newline
// included; `name` (batch mode: the input, shown) goes after the label.
export function messageLine({ kind, text }, name = '') {
  const named = name === '' ? '' : `${name}: `;
  switch (kind) {
    case 'warning': return `Warning: ${named}${text}\n`;
    case 'error': return `Error: ${named}${text}\n`;
    case 'save_error': return `Error saving image to file ${text}\n`;
    case 'libpng_warning': return `libpng warning: ${named}${text}\n`;
    case 'libpng_error': return `libpng ERROR: ${named}${text}\n`;
    default: return `${text}\n`;
  }
}

// What -q leaves out.
function isChatter(kind) {
  return kind === 'summary' || kind === 'warning' || kind === 'libpng_warning';
}

// Whether printMessages would print anything.
export function printsAny(messages, quiet) {
  return messages.some((message) => !quiet || !isChatter(message.kind));
}

export function printMessages(messages, quiet, name = '') {
  for (const message of messages) {
    if (quiet && isChatter(message.kind)) continue;
    const line = messageLine(message, name);
    if (message.kind === 'warning' || message.kind === 'summary') {
      printOut(line);
    } else {
      printError(line);
    }
  }
}

// A batch file's messages with every one on one line: the summary names both files
// quoted as error lines name them, and any other text with control characters (the
// output's name in a failed save) is escaped.
export function oneLineEach(messages, file, operationName, unchanged = false) {
  return messages.map((message) => {
    if (message.kind === 'summary') {
      const processed = `${shownName(file.input)} processed (${operationName})`;
      return {
        kind: 'summary',
        text: unchanged ? `${processed}, ${shownName(file.output)} unchanged` : `${processed} and saved as ${shownName(file.output)}`,
      };
    }
    return hasControlCharacters(message.text) ? { kind: message.kind, text: escaped(message.text) } : message;
  });
}
