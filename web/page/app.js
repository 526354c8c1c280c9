// The page: files in, the tool's run on each in workers, the comparison view, downloads.
// This thread keeps the list and draws; decoding, fixing, mip levels and zipping happen in
// workers, so the page answers while an atlas is being fixed.
import { Cancelled, createWorkerPool } from './workers.js';
import { entriesOfDrop, filesFromDrop, filesFromInput, outputPath } from './files.js';
import { createViewer } from './viewer.js';

const MIP_LEVELS = 4;
const WORKER_URL = new URL('./worker.js', import.meta.url);

// Files are fixed on workers, one core left for the page itself where there are more than
// two (drawing must not wait for a busy core), but two at least, so that small files do
// not all wait behind one large atlas; previews and the zip have a worker of their own, so
// that looking at a file never waits behind a batch.
const fixers = createWorkerPool({
  url: WORKER_URL,
  size: Math.min(4, Math.max(2, (navigator.hardwareConcurrency || 2) - 1)),
  name: 'fix',
});
const helper = createWorkerPool({ url: WORKER_URL, size: 1, name: 'preview' });

const $ = (selector) => document.querySelector(selector);
const form = $('#options');
const list = $('#file-list');

const entries = []; // { path, output, file, status, result, failure, lines, row }
let selected = null;
let run = 0; // the options' generation: a reply from an older one is dropped
let preview = { entry: null, original: null, originalAsked: false, result: null, resultOf: null };

const viewer = createViewer({
  panes: {
    original: { canvas: $('#original'), info: $('#original-info') },
    result: { canvas: $('#result'), info: $('#result-info') },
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

// ---- the file list -----------------------------------------------------------------------

const CHANNELS = { 1: 'grey', 2: 'grey + alpha', 3: 'RGB', 4: 'RGBA' };

function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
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

function rowInfo(entry) {
  switch (entry.status) {
    case 'waiting': return 'Waiting';
    case 'working': return 'Working…';
    case 'cancelled': return 'Not processed';
    case 'failed': return entry.failure;
    default: {
      const { width, height, png } = entry.result;
      return `${width} × ${height} · ${sizeText(entry.file.size)} → ${sizeText(png.length)}`;
    }
  }
}

function makeRow(entry) {
  const row = document.createElement('li');
  row.className = 'file';
  row.dataset.path = entry.path;
  const choose = document.createElement('button');
  choose.type = 'button';
  choose.className = 'file-choose';
  const name = document.createElement('span');
  name.className = 'file-name';
  name.textContent = entry.path;
  const info = document.createElement('span');
  info.className = 'file-info';
  choose.append(name, info);
  choose.addEventListener('click', () => select(entry));
  choose.addEventListener('keydown', (event) => {
    const here = entries.indexOf(entry);
    const target = { ArrowDown: here + 1, ArrowUp: here - 1, Home: 0, End: entries.length - 1 }[event.key];
    if (target === undefined) return;
    event.preventDefault();
    const next = entries[target];
    if (next) {
      select(next);
      next.row.querySelector('.file-choose').focus();
    }
  });
  const download = document.createElement('button');
  download.type = 'button';
  download.className = 'file-download';
  download.textContent = 'PNG';
  download.setAttribute('aria-label', `Download ${baseName(entry.output)}`);
  download.addEventListener('click', () => downloadOne(entry));
  row.append(choose, download);
  return row;
}

function updateRow(entry) {
  const { row } = entry;
  row.dataset.state = entry.status;
  const info = row.querySelector('.file-info');
  info.textContent = rowInfo(entry);
  info.title = entry.lines.join('\n');
  row.querySelector('.file-download').disabled = entry.status !== 'done';
  if (entry === selected) showDetails();
}

function updateProgress() {
  const total = entries.length;
  const finished = entries.filter((entry) => entry.status === 'done' || entry.status === 'failed').length;
  const failed = entries.filter((entry) => entry.status === 'failed').length;
  const pending = entries.filter((entry) => entry.status === 'waiting' || entry.status === 'working').length;
  const cancelled = entries.filter((entry) => entry.status === 'cancelled').length;
  const progress = $('#progress');
  progress.max = Math.max(total, 1);
  progress.value = finished;
  const files = (n) => `${n} file${n === 1 ? '' : 's'}`;
  let text;
  if (total === 0) text = 'No files yet';
  else if (pending > 0) text = `Working: ${finished} of ${files(total)} done`;
  else text = `${files(finished - failed)} fixed`;
  if (failed > 0) text += `, ${failed} failed`;
  if (cancelled > 0) text += `, ${cancelled} cancelled`;
  $('#status').textContent = `${text}.`;
  $('#cancel').hidden = pending === 0;
  $('#download-all').disabled = pending > 0 || finished === failed;
  $('#clear').disabled = total === 0;
  document.body.dataset.files = String(total);
}

// ---- running the tool --------------------------------------------------------------------

function fixEntry(entry) {
  const generation = run;
  const options = appliedOptions;
  entry.status = 'waiting';
  entry.result = null;
  entry.lines = [];
  updateRow(entry);
  fixers.run(async () => {
    entry.status = 'working';
    updateRow(entry);
    updateProgress();
    const bytes = await entry.file.arrayBuffer();
    return {
      data: { kind: 'fix', bytes, inputName: entry.path, outputName: entry.output, options },
      transfer: [bytes],
    };
  }, { tag: 'fix' }).then((reply) => {
    if (generation !== run) return;
    entry.lines = reply.messages.map((message) => messageLine(message, entry.path));
    if (reply.png) {
      entry.status = 'done';
      entry.result = { png: reply.png, width: reply.width, height: reply.height, premultiplied: options.premul === true };
    } else {
      entry.status = 'failed';
      entry.failure = reply.messages.findLast((m) => m.kind.endsWith('error'))?.text ?? 'failed';
    }
  }, (error) => {
    if (generation !== run) return;
    if (error instanceof Cancelled) {
      entry.status = 'cancelled';
    } else {
      entry.status = 'failed';
      entry.failure = error.message;
      entry.lines = [messageLine({ kind: 'error', text: error.message }, entry.path)];
    }
  }).finally(() => {
    if (generation !== run || !entries.includes(entry)) return;
    updateRow(entry);
    updateProgress();
    if (entry === selected) requestPreview();
  });
}

function processAll() {
  run++;
  fixers.cancel('fix');
  for (const entry of entries) fixEntry(entry);
  updateProgress();
}

// A path given again replaces its file; two inputs that would land on one output get
// numbered names, since the zip cannot hold both under one.
function addFiles(found) {
  const added = [];
  // In name order, whatever order the browser gives a folder's files in.
  const byPath = [...found].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  for (const { file, path } of byPath) {
    let entry = entries.find((existing) => existing.path === path);
    if (entry) {
      entry.file = file;
    } else {
      const taken = new Set(entries.map((existing) => existing.output));
      let output = outputPath(path);
      for (let n = 2; taken.has(output); n++) output = outputPath(path).replace(/\.png$/, ` (${n}).png`);
      entry = { path, output, file, status: 'waiting', result: null, lines: [] };
      entry.row = makeRow(entry);
      list.append(entry.row);
      entries.push(entry);
    }
    added.push(entry);
  }
  for (const entry of added) {
    if (entry === preview.entry) {
      // A new file under the same path: its original is drawn anew.
      helper.cancel('original');
      preview.original = null;
      preview.originalAsked = false;
    }
    fixEntry(entry);
  }
  updateProgress();
  if (!selected && added.length > 0) select(added[0]);
  else if (added.includes(selected)) requestPreview();
}

// ---- the comparison view -----------------------------------------------------------------

function select(entry) {
  if (selected) selected.row.removeAttribute('aria-current');
  selected = entry;
  if (entry) entry.row.setAttribute('aria-current', 'true');
  showDetails();
  requestPreview();
}

function showDetails() {
  const details = $('#details');
  const messages = $('#messages');
  messages.replaceChildren();
  if (!selected) {
    details.textContent = '';
    return;
  }
  const { path, output, status, result } = selected;
  details.textContent = status === 'done'
    ? `${path} → ${output} · ${result.width} × ${result.height} · ${sizeText(result.png.length)}`
    : `${path} · ${rowInfo(selected)}`;
  for (const line of selected.lines) {
    const item = document.createElement('li');
    item.textContent = line;
    item.className = line.startsWith('Error') || line.startsWith('libpng ERROR') ? 'error' : 'warning';
    messages.append(item);
  }
}

function previewJob(bytesOf, premultiplied, tag) {
  return helper.run(async () => {
    const bytes = await bytesOf();
    return { data: { kind: 'preview', bytes, premultiplied, levels: MIP_LEVELS }, transfer: [bytes] };
  }, { tag }).then((reply) => reply.bitmaps, () => null); // a file the tool cannot read has no picture
}

function closeAll(bitmaps) {
  for (const bitmap of bitmaps ?? []) bitmap.close();
}

function showPreview(sameImage) {
  viewer.show({ original: preview.original, result: preview.result }, { sameImage });
  const viewerSection = $('#viewer');
  const failed = preview.entry?.status === 'failed';
  viewerSection.dataset.empty = String(preview.entry === null || (failed && !preview.original));
  $('#empty-hint').textContent = failed
    ? `Nothing to show: ${preview.entry.failure}.`
    : 'Add textures to compare them here: the original and the result, at full size and at the mip levels an engine would make. Drag to pan, scroll or press + and − to zoom.';
  viewerSection.dataset.originalReady = String(preview.original !== null);
  viewerSection.dataset.resultReady = String(preview.result !== null);
}

// Makes what the selected file still lacks: its original's pictures once per file, its
// result's once per result. What a new selection or a new result makes stale is cancelled.
function requestPreview() {
  const entry = selected;
  const sameImage = preview.entry === entry;
  if (!sameImage) {
    helper.cancel('original');
    helper.cancel('result');
    preview = { entry, original: null, originalAsked: false, result: null, resultOf: null };
  }
  const wanted = entry?.result ?? null;
  if (preview.resultOf !== wanted) {
    helper.cancel('result');
    preview.result = null;
    preview.resultOf = wanted;
  }
  showPreview(sameImage && entry !== null);
  if (!entry) return;
  const current = preview;
  if (!current.originalAsked && entry.status !== 'failed') {
    current.originalAsked = true;
    previewJob(() => entry.file.arrayBuffer(), false, 'original').then((bitmaps) => {
      if (!bitmaps) return undefined; // cancelled, or not an image the tool reads
      if (preview !== current) return closeAll(bitmaps);
      current.original = bitmaps;
      return showPreview(true);
    });
  }
  if (wanted && !current.result && current.resultAsked !== wanted) {
    current.resultAsked = wanted;
    previewJob(async () => wanted.png.slice().buffer, wanted.premultiplied, 'result').then((bitmaps) => {
      if (!bitmaps) return undefined;
      if (preview !== current || current.resultOf !== wanted) return closeAll(bitmaps);
      current.result = bitmaps;
      return showPreview(true);
    });
  }
}

for (const input of document.querySelectorAll('input[name="level"]')) {
  input.addEventListener('change', () => viewer.setLevel(Number(input.value)));
}
for (const input of document.querySelectorAll('input[name="background"]')) {
  input.addEventListener('change', () => viewer.setBackground(input.value));
}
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

function downloadOne(entry) {
  if (entry.status !== 'done') return;
  save(new Blob([entry.result.png], { type: 'image/png' }), baseName(entry.output));
}

async function downloadAll() {
  const done = entries.filter((entry) => entry.status === 'done');
  if (done.length === 0) return;
  const button = $('#download-all');
  button.disabled = true;
  button.textContent = 'Zipping…';
  try {
    const reply = await helper.run(() => ({
      data: { kind: 'zip', entries: done.map((entry) => ({ path: entry.output, png: entry.result.png })) },
    }), { tag: 'zip', heavy: true });
    save(new Blob([reply.zip], { type: 'application/zip' }), 'halofix.zip');
  } catch (error) {
    $('#status').textContent = `The zip could not be made: ${error.message}`;
  } finally {
    button.textContent = 'Download all (.zip)';
    updateProgress();
  }
}

$('#download-all').addEventListener('click', downloadAll);

$('#cancel').addEventListener('click', () => {
  fixers.cancel('fix');
});

$('#clear').addEventListener('click', () => {
  run++;
  fixers.cancel('fix');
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

$('#command').textContent = commandOf(appliedOptions);
updateProgress();
select(null);
helper.run(() => ({ data: { kind: 'version' } })).then(
  (reply) => { $('#version').textContent = `library ${reply.version}`; },
  (error) => { $('#status').textContent = error.message; },
);
document.body.dataset.ready = 'true';
