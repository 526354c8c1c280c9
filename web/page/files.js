// Files as the page receives them: picked, dropped, or found in a dropped or picked folder,
// each with the path that names its output. Folders give what batch mode takes from them:
// images by extension, hidden names skipped. A file given by itself is always taken; the
// tool then says whether it reads it.

const IMAGE_EXTENSIONS = ['.png', '.jpg', '.jpeg', '.bmp', '.tga', '.psd', '.gif', '.hdr', '.pic', '.pnm', '.ppm', '.pgm'];

export function isImageName(name) {
  const lower = name.toLowerCase();
  return IMAGE_EXTENSIONS.some((extension) => lower.endsWith(extension));
}

function isHidden(path) {
  return path.split('/').some((part) => part.startsWith('.'));
}

// a.tga → a.png, art/b.PNG → art/b.png, notes → notes.png: the extension replaced, as batch
// mode names its outputs.
export function outputPath(path) {
  const slash = path.lastIndexOf('/');
  const dot = path.lastIndexOf('.');
  const stem = dot > slash + 1 ? path.slice(0, dot) : path;
  return `${stem}.png`;
}

// From an <input type=file>: with `webkitdirectory` each file carries its path under the
// picked folder, and that folder's name comes first.
export function filesFromInput(input) {
  return [...input.files]
    .map((file) => ({ file, path: file.webkitRelativePath || file.name }))
    .filter(({ file, path }) => path === file.name || (isImageName(path) && !isHidden(path)));
}

// From a drop. The entries must be taken before the event handler returns (the drop's data
// is gone afterwards); walking the folders may take longer.
export function entriesOfDrop(dataTransfer) {
  const entries = [...dataTransfer.items]
    .filter((item) => item.kind === 'file')
    .map((item) => item.webkitGetAsEntry?.() ?? null);
  if (entries.length > 0 && entries.every((entry) => entry !== null)) return { entries };
  // Some sources give files without entries: no folders then, only the files themselves.
  return { files: [...dataTransfer.files] };
}

export async function filesFromDrop({ entries, files }) {
  if (files) return files.map((file) => ({ file, path: file.name }));
  const found = [];
  for (const entry of entries) {
    if (entry.isDirectory) {
      await walkFolder(entry, found);
    } else {
      found.push({ file: await fileOf(entry), path: entry.name });
    }
  }
  return found;
}

function fileOf(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

// A folder reader gives its entries in batches until an empty one.
async function entriesOf(folder) {
  const reader = folder.createReader();
  const all = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) return all;
    all.push(...batch);
  }
}

// A stack of folders rather than recursion, so that depth costs nothing.
async function walkFolder(top, found) {
  const stack = [top];
  while (stack.length > 0) {
    const folder = stack.pop();
    const entries = await entriesOf(folder);
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const entry of entries) {
      if (entry.name.startsWith('.')) continue;
      if (entry.isDirectory) {
        stack.push(entry);
      } else if (isImageName(entry.name)) {
        found.push({ file: await fileOf(entry), path: entry.fullPath.replace(/^\/+/, '') });
      }
    }
  }
}
