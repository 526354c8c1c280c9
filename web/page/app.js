// The page: files in, the tool's run on each in workers, the comparison view, downloads.
// This thread keeps the list and draws; reading files, fixing, measuring, mip levels and
// the pictures happen in workers, which get the library compiled once, so the page answers
// while an atlas is being fixed.
import { Cancelled, createWorkerPool } from './workers.js';
import { entriesOfDrop, filesFromDrop, filesFromInput, outputPath } from './files.js';
import { createViewer } from './viewer.js';
import { zipBlob } from './zip.js';

const WORKER_URL = new URL('./worker.js', import.meta.url);
const TOO_LARGE = 6; // the library's status for an image over its limits
const LIMIT_TEXT = 'this page, as the tool, takes images of up to 268,435,456 pixels (16384 × 16384) with no side over 16,777,216';
// A file this small has its original's pictures made at once, before its run; a larger one
// waits for its run, which draws them, or gives back its memory first.
const EARLY_PREVIEW_BYTES = 8 * 1024 * 1024;

// Files are fixed on workers, one core left for the page itself where there are more than
// two (drawing must not wait for a busy core), but two at least, so that small files do
// not all wait behind one large atlas; the pictures of a file already fixed are made on a
// worker of their own, so that looking at a file never waits behind a batch.
const FIXERS = Math.min(4, Math.max(2, (navigator.hardwareConcurrency || 2) - 1));
const fixers = createWorkerPool({ url: WORKER_URL, size: FIXERS, name: 'fix' });
const helper = createWorkerPool({ url: WORKER_URL, size: 1, name: 'preview' });
// The pictures of a run's own pixels, which a fixing worker sends straight to it.
const painter = new Worker(new URL('./pictures.js', import.meta.url), { type: 'module', name: 'pictures' });
const painted = new Map(); // run key → { original, result }: each { resolve } until it comes
painter.onmessage = ({ data }) => {
  const waiting = painted.get(data.job)?.[data.side];
  if (waiting) waiting.resolve(data);
  else closePictures({ made: data });
};

const $ = (selector) => document.querySelector(selector);
const form = $('#options');
const list = $('#file-list');

const entries = []; // { id, path, root, output, file, status, step, result, halo, failure, lines, row }
let selected = null;
let run = 0; // the options' generation: a reply from an older one is dropped
let nextEntry = 1;
// The pictures of the selected file: { entry, mode ('normal' or 'opaque'), original,
// result, resultOf, asked: Set of sides asked for }.
let preview = { entry: null, mode: 'normal', original: null, result: null, resultOf: null, asked: new Set() };

const viewer = createViewer({
  panes: {
    original: { canvas: $('#original'), info: $('#original-info'), caption: $('#original-caption') },
    result: { canvas: $('#result'), info: $('#result-info'), caption: $('#result-caption') },
  },
  onViewChange(view) {
    $('#zoom-value').value = view.hasImage ? view.zoomText : '';
    for (const button of ['#zoom-in', '#zoom-out', '#zoom-fit']) $(button).disabled = !view.hasImage;
  },
});

// ---- options -----------------------------------------------------------------------------

function currentOptions() {
  const compress = form.elements.compress.value;
  const strip = form.elements.strip.checked;
  if (form.elements.mode.value === 'premul') return { premul: true, compress, strip };
  const reach = form.elements.reach.value;
  const radius = reach === 'all' ? 'all' : reach === 'pixels' ? Number($('#radius').value) : undefined;
  return { radius, fill: form.elements.fill.value, compress, strip };
}

// The command line that writes the same file.
function commandOf(options) {
  const words = ['halofix'];
  if (options.premul) words.push('-premul');
  if (options.radius !== undefined) words.push('-radius', String(options.radius));
  if (options.fill === 'smooth') words.push('-fill', 'smooth');
  if (options.compress !== 'default') words.push('-compress', options.compress);
  if (options.strip) words.push('-strip');
  return `${words.join(' ')} in.png out.png`;
}

// The options the files are fixed with: the form's, as long as they are valid. A reach
// that is not a whole number of pixels waits to be corrected, and meanwhile every file,
// those added later too, keeps the last valid options, which the command line shows.
let appliedOptions = currentOptions();

function optionsChanged() {
  const premul = form.elements.mode.value === 'premul';
  $('#dilate-options').disabled = premul;
  const radius = $('#radius');
  const radiusValid = radius.checkValidity();
  const waiting = !radiusValid && !premul && form.elements.reach.value === 'pixels';
  radius.setAttribute('aria-invalid', String(waiting));
  $('#radius-note').textContent = waiting
    ? `Reach in pixels must be a whole number from 1 to 65535; files use ${commandOf(appliedOptions).split(' in.png')[0]} until then.`
    : '';
  if (waiting) return;
  appliedOptions = currentOptions();
  $('#command').textContent = commandOf(appliedOptions);
  processAll();
}

form.addEventListener('change', (event) => {
  if (event.target.id === 'radius') form.elements.reach.value = 'pixels';
  optionsChanged();
});
form.addEventListener('submit', (event) => event.preventDefault());

// ---- the file list: one tab stop, arrow keys choose ---------------------------------------

const STEP_NAMES = {
  read: 'Reading', decode: 'Decoding', dilate: 'Spreading colour', premultiply: 'Premultiplying', encode: 'Encoding PNG',
};
const STEP_ORDER = ['read', 'decode', 'operation', 'encode'];

function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function secondsText(ms) {
  if (ms < 100) return `${Math.max(1, Math.round(ms))} ms`;
  return ms < 10_000 ? `${(ms / 1000).toFixed(1)} s` : `${Math.round(ms / 1000)} s`;
}

function baseName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

// One message as the tool prints it in batch mode.
function messageLine({ kind, text }, name) {
  switch (kind) {
    case 'warning': return `Warning: ${name}: ${text}`;
    case 'error': return `Error: ${name}: ${text}`;
    case 'save_error': return `Error saving image to file ${text}`;
    case 'libpng_warning': return `libpng warning: ${name}: ${text}`;
    case 'libpng_error': return `libpng ERROR: ${name}: ${text}`;
    default: return text;
  }
}

function workingText(entry) {
  if (!entry.step) return 'Starting…';
  const index = STEP_ORDER.indexOf(entry.step === 'dilate' || entry.step === 'premultiply' ? 'operation' : entry.step);
  return `${STEP_NAMES[entry.step]}… ${secondsText(performance.now() - entry.startedAt)} (step ${index + 1} of ${STEP_ORDER.length})`;
}

function rowInfo(entry) {
  switch (entry.status) {
    case 'waiting': return 'Waiting';
    case 'working': return workingText(entry);
    case 'cancelled': return 'Cancelled: not fixed';
    case 'failed': return entry.failure;
    default: {
      const { width, height, size } = entry.result;
      return `${width} × ${height} · ${sizeText(entry.file.size)} → ${sizeText(size)} · ${secondsText(entry.elapsed)}`;
    }
  }
}

function makeRow(entry) {
  const row = document.createElement('li');
  row.className = 'file';
  row.id = `file-${entry.id}`;
  row.setAttribute('role', 'option');
  row.setAttribute('aria-selected', 'false');
  row.dataset.path = entry.path;
  const name = document.createElement('span');
  name.className = 'file-name';
  name.textContent = entry.path;
  const info = document.createElement('span');
  info.className = 'file-info';
  row.append(name, info);
  row.addEventListener('click', () => {
    select(entry);
    list.focus({ preventScroll: true });
  });
  return row;
}

list.addEventListener('keydown', (event) => {
  if (entries.length === 0) return;
  const here = selected ? entries.indexOf(selected) : -1;
  const page = Math.max(1, Math.floor(list.clientHeight / (selected?.row.offsetHeight || 40)) - 1);
  const target = {
    ArrowDown: here + 1, ArrowUp: here - 1, Home: 0, End: entries.length - 1,
    PageDown: here + page, PageUp: here - page,
  }[event.key];
  if (target === undefined) return;
  event.preventDefault();
  select(entries[Math.min(entries.length - 1, Math.max(0, target))]);
});

function updateRow(entry) {
  const { row } = entry;
  row.dataset.state = entry.status;
  const info = row.querySelector('.file-info');
  info.textContent = rowInfo(entry);
  info.title = entry.lines.join('\n');
  if (entry === selected) showDetails();
}

function counts() {
  const by = { waiting: 0, working: 0, done: 0, failed: 0, cancelled: 0 };
  for (const entry of entries) by[entry.status] += 1;
  return by;
}

function updateProgress() {
  const total = entries.length;
  const by = counts();
  const finished = by.done + by.failed;
  const pending = by.waiting + by.working;
  const progress = $('#progress');
  progress.max = Math.max(total, 1);
  progress.value = finished;
  const files = (n) => `${n} file${n === 1 ? '' : 's'}`;
  let text;
  if (total === 0) text = 'No files yet';
  else if (pending > 0) text = `Working: ${finished} of ${files(total)} done`;
  else text = `${files(by.done)} fixed`;
  if (by.failed > 0) text += `, ${by.failed} failed`;
  if (by.cancelled > 0) text += `, ${by.cancelled} cancelled`;
  $('#status').textContent = `${text}.`;
  $('#cancel').hidden = pending === 0;
  $('#retry').hidden = by.cancelled === 0;
  $('#retry').textContent = `Retry ${by.cancelled} cancelled`;
  // The zip holds the finished files, and says so when that is not every file.
  const all = $('#download-all');
  all.disabled = by.done === 0 || all.dataset.busy === 'true';
  all.textContent = by.done === total || by.done === 0 ? 'Download all (.zip)' : `Download ${files(by.done)} finished (.zip)`;
  const left = [by.waiting + by.working && `${by.waiting + by.working} not done yet`, by.cancelled && `${by.cancelled} cancelled`,
    by.failed && `${by.failed} failed`].filter(Boolean);
  $('#zip-note').textContent = by.done > 0 && left.length > 0 ? `The zip holds the ${files(by.done)} fixed; ${left.join(', ')} ${left.length === 1 && (by.cancelled + by.failed === 0 || by.waiting + by.working === 0) ? 'is' : 'are'} left out.` : '';
  $('#clear').disabled = total === 0;
  document.body.dataset.files = String(total);
}

// The time on the rows of files being fixed.
setInterval(() => {
  for (const entry of entries) {
    if (entry.status === 'working') entry.row.querySelector('.file-info').textContent = workingText(entry);
  }
  if (selected?.status === 'working') $('#details').textContent = `${selected.path} · ${workingText(selected)}`;
}, 500);

// ---- running the tool --------------------------------------------------------------------

// A result kept in the origin's private file system, which nothing will take any more.
function forget(result) {
  if (result?.blob?.name && navigator.storage?.getDirectory) {
    navigator.storage.getDirectory()
      .then((root) => root.getDirectoryHandle('results'))
      .then((folder) => folder.removeEntry(result.blob.name))
      .catch(() => {});
  }
}

function fixEntry(entry) {
  const generation = run;
  const options = appliedOptions;
  forget(entry.result);
  entry.status = 'waiting';
  entry.result = null;
  entry.halo = null;
  entry.step = null;
  entry.lines = [];
  entry.inRunPreview = false;
  dropRunPictures(entry);
  updateRow(entry);
  const key = `${entry.id} ${generation} ${Math.random()}`;
  const settlePictures = (posted = {}) => {
    for (const [side, waiting] of Object.entries(painted.get(key) ?? {})) {
      if (!posted[side]) waiting.resolve(null);
    }
  };
  fixers.run(() => {
    entry.status = 'working';
    entry.startedAt = performance.now();
    // The selected file's run has its pictures drawn from its own pixels, as they come.
    entry.inRunPreview = entry === selected && preview.mode === 'normal';
    updateRow(entry);
    updateProgress();
    const transfer = [];
    let pictures;
    if (entry.inRunPreview) {
      const channel = new MessageChannel();
      const sides = {};
      for (const side of ['original', 'result']) {
        let resolve;
        const promise = new Promise((done) => { resolve = done; });
        sides[side] = { resolve };
        entry.runPictures[side] = { promise, taken: false };
      }
      painted.set(key, sides);
      painter.postMessage({ job: key, port: channel.port2 }, [channel.port2]);
      pictures = channel.port1;
      transfer.push(pictures);
      // An original drawn already (a small file's, at once) is not drawn twice.
      if (preview.entry === entry && preview.asked.has('original')) {
        entry.runPictures.original.taken = true;
        sides.original.resolve(null);
      }
      if (entry === selected) requestPreview();
    }
    return {
      data: {
        // The halo is measured for the file in view: a batch of sprites would spend a third
        // of its time measuring otherwise; the others are measured when chosen.
        kind: 'fix', file: entry.file, inputName: entry.path, outputName: entry.output, options,
        measure: entry === selected, pictures, drawOriginal: !entry.runPictures.original?.taken,
      },
      transfer,
    };
  }, {
    tag: `fix ${entry.id}`,
    onStep: (step) => {
      if (generation !== run) return;
      entry.step = step;
      entry.row.querySelector('.file-info').textContent = workingText(entry);
    },
  }).then((reply) => {
    settlePictures(reply.posted);
    if (generation !== run) return;
    entry.lines = reply.messages.map((message) => messageLine(message, entry.path));
    entry.elapsed = reply.elapsed;
    if (reply.png) {
      entry.status = 'done';
      entry.result = { ...reply.png, width: reply.width, height: reply.height, premultiplied: options.premul === true, options };
      entry.halo = reply.halo;
    } else {
      entry.status = 'failed';
      entry.failure = reply.messages.findLast((m) => m.kind.endsWith('error'))?.text ?? 'failed';
      if (reply.status === TOO_LARGE) entry.failure += `: ${LIMIT_TEXT}`;
    }
    entry.inRunPreview = false;
  }, (error) => {
    settlePictures();
    if (generation !== run) return;
    entry.inRunPreview = false;
    if (error instanceof Cancelled) {
      entry.status = 'cancelled';
    } else {
      entry.status = 'failed';
      entry.failure = error.message;
      entry.lines = [messageLine({ kind: 'error', text: error.message }, entry.path)];
    }
  }).finally(() => {
    // Pictures still on their way are taken when they come; the key waits for them.
    Promise.all(Object.values(entry.runPictures ?? {}).map((made) => made.promise)).then(() => painted.delete(key));
    if (generation !== run || !entries.includes(entry)) return;
    updateRow(entry);
    updateProgress();
    if (entry === selected) requestPreview();
  });
}

function processAll() {
  run++;
  fixers.cancel();
  for (const entry of entries) fixEntry(entry);
  updateProgress();
}

// A path given again replaces its file; two inputs that would land on one output get
// numbered names, since the zip cannot hold both under one.
function addFiles(found) {
  const added = [];
  // In name order, whatever order the browser gives a folder's files in.
  const byPath = [...found].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  for (const { file, path, root } of byPath) {
    let entry = entries.find((existing) => existing.path === path);
    if (entry) {
      entry.file = file;
    } else {
      const taken = new Set(entries.map((existing) => existing.output));
      let output = outputPath(path, root);
      for (let n = 2; taken.has(output); n++) output = outputPath(path, root).replace(/\.png$/, ` (${n}).png`);
      entry = { id: nextEntry++, path, root, output, file, status: 'waiting', result: null, lines: [] };
      entry.row = makeRow(entry);
      list.append(entry.row);
      entries.push(entry);
    }
    added.push(entry);
  }
  for (const entry of added) {
    if (entry === preview.entry) resetPreview(); // a new file under the same path
  }
  // Chosen first, so that its run draws its pictures.
  if (!selected && added.length > 0) select(added[0]);
  for (const entry of added) fixEntry(entry);
  updateProgress();
  if (added.includes(selected)) requestPreview();
}

// ---- the comparison view -----------------------------------------------------------------

function select(entry) {
  if (selected) selected.row.setAttribute('aria-selected', 'false');
  selected = entry;
  if (entry) {
    entry.row.setAttribute('aria-selected', 'true');
    list.setAttribute('aria-activedescendant', entry.row.id);
    entry.row.scrollIntoView({ block: 'nearest' });
  } else {
    list.removeAttribute('aria-activedescendant');
  }
  showDetails();
  requestPreview();
}

function haloCells(row, figures) {
  const cells = row.querySelectorAll('td');
  figures.forEach((figure, i) => { cells[i].textContent = figure.toFixed(1); });
}

function showDetails() {
  const details = $('#details');
  const messages = $('#messages');
  messages.replaceChildren();
  const entry = selected;
  $('#download-one').disabled = entry?.status !== 'done';
  $('#download-one').textContent = entry?.status === 'done' ? `Download ${entry.output}` : 'Download PNG';
  $('#run-again').hidden = !(entry && (entry.status === 'cancelled' || entry.status === 'failed'));
  $('#measure').hidden = !(entry?.status === 'done' && !entry.halo);
  $('#measure').disabled = entry?.measuring === entry?.result;
  if (entry?.status === 'done' && !entry.halo && entry.measuring !== entry.result
    && entry.result.width * entry.result.height <= MEASURE_AT_ONCE_UP_TO) {
    queueMicrotask(() => measureEntry(entry));
  }
  $('#halo').hidden = !entry?.halo;
  $('#hint').hidden = true;
  if (!entry) {
    details.textContent = '';
    return;
  }
  const { path, output, status, result } = entry;
  details.textContent = status === 'done'
    ? `${path} → ${output} · ${result.width} × ${result.height} · ${sizeText(result.size)} · ${secondsText(entry.elapsed)}`
    : `${path} · ${rowInfo(entry)}`;
  if (entry.halo) {
    haloCells($('#halo-before'), entry.halo.before);
    haloCells($('#halo-after'), entry.halo.after);
    // The mean fill reaches a few pixels: at mip levels 3 and 4 the windows reach further.
    const { before, after } = entry.halo;
    const options = result.options;
    const left = (after[2] + after[3]) / Math.max(before[2] + before[3], 1e-9);
    if (!options.premul && options.fill === 'mean' && before[2] + before[3] > 1 && left > 0.5) {
      const hint = $('#hint');
      hint.hidden = false;
      hint.textContent = `The mean fill leaves ${Math.round(left * 100)} % of the halo at mip levels 3 and 4; `
        + 'Smooth fill fills every transparent pixel and takes it out there too. ';
      const use = document.createElement('button');
      use.type = 'button';
      use.textContent = 'Use Smooth';
      use.addEventListener('click', () => {
        form.elements.fill.value = 'smooth';
        form.elements.reach.value = 'default';
        optionsChanged();
      });
      hint.append(use);
    }
  }
  for (const line of entry.lines) {
    const item = document.createElement('li');
    item.textContent = line;
    item.className = line.startsWith('Error') || line.startsWith('libpng ERROR') ? 'error' : 'warning';
    messages.append(item);
  }
}

// The pictures a run of `entry` drew that nothing took.
function dropRunPictures(entry) {
  for (const made of Object.values(entry.runPictures ?? {})) {
    if (!made.taken) made.promise.then((pictures) => closePictures({ pictures }));
  }
  entry.runPictures = {};
}

function closePictures(pictures) {
  for (const side of Object.values(pictures ?? {})) {
    for (const bitmap of side?.bitmaps ?? []) bitmap.close();
  }
}

function layout() {
  return form.ownerDocument.querySelector('input[name="layout"]:checked').value;
}

function resetPreview() {
  helper.cancel((tag) => tag === 'original' || tag === 'result');
  preview = { entry: null, mode: 'normal', original: null, result: null, resultOf: null, asked: new Set() };
}

function showPreview(sameImage) {
  viewer.show({ original: preview.original, result: preview.result }, { sameImage });
  const viewerSection = $('#viewer');
  const entry = preview.entry;
  const failed = entry?.status === 'failed';
  viewerSection.dataset.empty = String(entry === null || (failed && !preview.original));
  $('#empty-hint').textContent = failed
    ? `Nothing to show: ${entry.failure}.`
    : 'Add textures to compare them here: the original and the result, at full size and at the mip levels an engine would make. Drag to pan, scroll or press + and − to zoom.';
  viewerSection.dataset.originalReady = String(preview.original !== null);
  viewerSection.dataset.resultReady = String(preview.result !== null);
}

// The pictures of one side, decoded anew on the preview worker: { bitmaps, first, width,
// height }, or null for what the tool cannot read or a job cancelled.
function previewJob(side, source, premultiplied, opaque) {
  return helper.run(() => ({ data: { kind: 'preview', source, premultiplied, opaque } }), { tag: side })
    .then((reply) => (reply.failed ? null : reply), () => null);
}

// Makes what the selected file still lacks: its original's pictures once per file and view,
// its result's once per result. What a new selection or a new result makes stale is
// cancelled. A large file's run draws them itself, or they are made after it, one side at
// a time, so that no two copies of a large image are in memory at once.
function requestPreview() {
  const entry = selected;
  const mode = layout() === 'changed' ? 'opaque' : 'normal';
  const sameImage = preview.entry === entry;
  if (!sameImage || preview.mode !== mode) {
    helper.cancel((tag) => tag === 'original' || tag === 'result');
    preview = { entry, mode, original: null, result: null, resultOf: null, asked: new Set() };
  }
  const wanted = entry?.result ?? null;
  if (preview.resultOf !== wanted) {
    helper.cancel('result');
    preview.asked.delete('result');
    preview.result = null;
    preview.resultOf = wanted;
  }
  showPreview(sameImage && entry !== null);
  if (!entry) return;
  const current = preview;
  const running = entry.status === 'waiting' || entry.status === 'working';
  const take = (side, of) => (made) => {
    if (!made) return;
    if (preview !== current || (side === 'result' && current.resultOf !== of)) {
      closePictures({ [side]: made });
      return;
    }
    current[side] = made;
    showPreview(true);
  };
  // What the run drew from its own pixels, where it did (the view's normal pictures only).
  const fromRun = (side) => {
    const made = mode === 'normal' ? entry.runPictures?.[side] : undefined;
    if (!made || made.taken) return null;
    made.taken = true;
    return made.promise;
  };
  const orDecoded = (side, source, premultiplied) => (made) => made
    ?? (preview === current ? previewJob(side, source, premultiplied, mode === 'opaque') : null);
  if (!current.asked.has('original') && entry.status !== 'failed') {
    const drawn = fromRun('original');
    if (drawn) {
      current.asked.add('original');
      drawn.then(orDecoded('original', entry.file, false)).then(take('original'));
    } else if (!entry.inRunPreview && (!running || entry.file.size <= EARLY_PREVIEW_BYTES)) {
      current.asked.add('original');
      previewJob('original', entry.file, false, mode === 'opaque').then(take('original'));
    }
  }
  if (wanted && !current.asked.has('result')) {
    current.asked.add('result');
    const drawn = fromRun('result');
    (drawn ? drawn.then(orDecoded('result', wanted.blob, wanted.premultiplied))
      : previewJob('result', wanted.blob, wanted.premultiplied, mode === 'opaque')).then(take('result', wanted));
  }
}

for (const input of document.querySelectorAll('input[name="level"]')) {
  input.addEventListener('change', () => viewer.setLevel(Number(input.value)));
}
for (const input of document.querySelectorAll('input[name="background"]')) {
  input.addEventListener('change', () => viewer.setBackground(input.value));
}

// Before and after in one view: the button, or B anywhere but in a text field.
let shownSide = 'result';
function setLayout(value) {
  $('#viewer').dataset.layout = value;
  $('#flip').hidden = value !== 'one';
  viewer.setLayout(value === 'one' ? 'one' : 'side', shownSide);
  requestPreview();
}
function flip() {
  shownSide = shownSide === 'result' ? 'original' : 'result';
  $('#flip').textContent = shownSide === 'result' ? 'Showing result (B)' : 'Showing original (B)';
  $('#flip').setAttribute('aria-pressed', String(shownSide === 'result'));
  viewer.setLayout('one', shownSide);
}
for (const input of document.querySelectorAll('input[name="layout"]')) {
  input.addEventListener('change', () => setLayout(input.value));
}
$('#flip').addEventListener('click', flip);
document.addEventListener('keydown', (event) => {
  if (event.key !== 'b' && event.key !== 'B') return;
  if (event.ctrlKey || event.metaKey || event.altKey || event.target.matches?.('input[type="number"], input[type="text"]')) return;
  if (layout() !== 'one') {
    form.ownerDocument.querySelector('input[name="layout"][value="one"]').checked = true;
    setLayout('one');
  } else {
    flip();
  }
});
$('#zoom-in').addEventListener('click', () => viewer.zoomIn());
$('#zoom-out').addEventListener('click', () => viewer.zoomOut());
$('#zoom-fit').addEventListener('click', () => viewer.fit());

// ---- downloads ---------------------------------------------------------------------------

function save(blob, name) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  // The download has its own copy once it has started.
  setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
}

$('#download-one').addEventListener('click', () => {
  if (selected?.status === 'done') save(selected.result.blob, baseName(selected.output));
});

$('#download-all').addEventListener('click', () => {
  const done = entries.filter((entry) => entry.status === 'done');
  if (done.length === 0) return;
  save(zipBlob(done.map(({ output, result }) => ({ path: output, blob: result.blob, crc: result.crc, size: result.size }))),
    'halofix.zip');
});

// The halo of a file and its result, measured on the preview worker: at once when a file
// up to 2048² is chosen, when asked for on a larger one (seconds on an atlas).
const MEASURE_AT_ONCE_UP_TO = 2048 * 2048;
function measureEntry(entry) {
  const result = entry?.result;
  if (!result || entry.halo || entry.measuring === result) return;
  entry.measuring = result;
  $('#measure').textContent = 'Measuring…';
  helper.run(() => ({ data: { kind: 'measure', file: entry.file, png: result.blob } }), { tag: 'measure' }).then(
    (reply) => { if (entry.result === result) entry.halo = reply.halo; },
    (error) => {
      if (entry.result === result && !(error instanceof Cancelled)) {
        entry.lines = [...entry.lines, `The halo could not be measured: ${error.message}`];
      }
    },
  ).finally(() => {
    if (entry.measuring === result) entry.measuring = null;
    $('#measure').textContent = 'Measure the halo';
    if (entry === selected) showDetails();
  });
  showDetails();
}
$('#measure').addEventListener('click', () => measureEntry(selected));

$('#cancel').addEventListener('click', () => fixers.cancel());

$('#retry').addEventListener('click', () => {
  for (const entry of entries) if (entry.status === 'cancelled') fixEntry(entry);
  updateProgress();
});

$('#run-again').addEventListener('click', () => {
  if (selected) fixEntry(selected);
  updateProgress();
});

$('#clear').addEventListener('click', () => {
  run++;
  fixers.cancel();
  for (const entry of entries) forget(entry.result);
  entries.length = 0;
  list.replaceChildren();
  select(null);
  updateProgress();
});

// ---- bringing files in -------------------------------------------------------------------

$('#add-files').addEventListener('click', () => $('#pick-files').click());
$('#add-folder').addEventListener('click', () => $('#pick-folder').click());
for (const input of [$('#pick-files'), $('#pick-folder')]) {
  input.addEventListener('change', () => {
    addFiles(filesFromInput(input));
    input.value = '';
  });
}

const overlay = $('#drop-overlay');
let dragDepth = 0;
const carriesFiles = (event) => event.dataTransfer?.types.includes('Files');
document.addEventListener('dragenter', (event) => {
  if (!carriesFiles(event)) return;
  dragDepth++;
  overlay.hidden = false;
});
document.addEventListener('dragleave', () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) overlay.hidden = true;
});
document.addEventListener('dragover', (event) => {
  if (!carriesFiles(event)) return;
  event.preventDefault();
  event.dataTransfer.dropEffect = 'copy';
});
document.addEventListener('drop', async (event) => {
  if (!carriesFiles(event)) return;
  event.preventDefault();
  dragDepth = 0;
  overlay.hidden = true;
  const dropped = entriesOfDrop(event.dataTransfer);
  try {
    addFiles(await filesFromDrop(dropped));
  } catch (error) {
    $('#status').textContent = `The dropped files could not be read: ${error.message}`;
  }
});

// ---- start -------------------------------------------------------------------------------

// Results of an earlier visit, which nothing refers to any more (worker.js writes them).
navigator.storage?.getDirectory?.()
  .then((root) => root.removeEntry('results', { recursive: true }))
  .catch(() => {});

$('#command').textContent = commandOf(appliedOptions);
updateProgress();
select(null);
helper.run(() => ({ data: { kind: 'version' } })).then(
  (reply) => { $('#version').textContent = `library ${reply.version}`; },
  (error) => { $('#status').textContent = error.message; },
);
// Offline after the first visit: the service worker keeps the page's files.
navigator.serviceWorker?.register('sw.js').catch(() => {});
document.body.dataset.ready = 'true';
document.body.dataset.fixers = String(FIXERS);
