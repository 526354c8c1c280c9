// Files as the page receives them: picked, dropped, or found in a dropped or picked folder,
// each with its path as given (the folder's name first) and the folder it came from, which
// together name its output. Folders give what batch mode takes from them: images by
// extension, hidden names skipped. A file given by itself is always taken; the tool then
// says whether it reads it.

const IMAGE_EXTENSIONS = ['.png', '.jpg', '.jpeg', '.bmp', '.tga', '.psd', '.gif', '.hdr', '.pic', '.pnm', '.ppm', '.pgm'];

export function isImageName(name) {
  const lower = name.toLowerCase();
  return IMAGE_EXTENSIONS.some((extension) => lower.endsWith(extension));
}

function isHidden(path) {
  return path.split('/').some((part) => part.startsWith('.'));
}

// The output's path, as `halofix -o out INPUT` names it: the path within the folder given
// (`root`, '' for a file given by itself), the extension replaced. a.tga → a.png; in the
// folder art, art/b.PNG → b.png and art/grey/c.tga → grey/c.png; notes → notes.png.
export function outputPath(path, root = '') {
  const inside = root !== '' && path.startsWith(`${root}/`) ? path.slice(root.length + 1) : path;
  const slash = inside.lastIndexOf('/');
  const dot = inside.lastIndexOf('.');
  const stem = dot > slash + 1 ? inside.slice(0, dot) : inside;
  return `${stem}.png`;
}

// From an <input type=file>: with `webkitdirectory` each file carries its path under the
// picked folder, and that folder's name comes first.
export function filesFromInput(input) {
  return [...input.files]
    .map((file) => {
      const path = file.webkitRelativePath || file.name;
      return { file, path, root: path === file.name ? '' : path.slice(0, path.indexOf('/')) };
    })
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
  if (files) return files.map((file) => ({ file, path: file.name, root: '' }));
  const found = [];
  for (const entry of entries) {
    if (entry.isDirectory) {
      await walkFolder(entry, found);
    } else {
      found.push({ file: await fileOf(entry), path: entry.name, root: '' });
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
        found.push({ file: await fileOf(entry), path: entry.fullPath.replace(/^\/+/, ''), root: top.name });
      }
    }
  }
}
