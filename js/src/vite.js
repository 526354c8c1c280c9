// halofix/vite: a Vite plugin that fixes the PNG textures an app imports, as the tool
// does, when they are built and when the dev server serves them. Each fixed file is kept
// in Vite's cache folder under a name made of its bytes, the options and the library's
// version, so that a texture is fixed once and taken from there by later builds; the app
// then imports that file in the texture's place, which Vite emits with the texture's own
// name (assets/leaf-[hash].png).
//
//   import halofix from 'halofix/vite';
//   export default {
//     plugins: [halofix({
//       include: 'src/textures/**/*.png',
//       options: { radius: 'all', fill: 'smooth' },
//       folders: { 'src/textures/ui': { compress: 'small' } },
//     })],
//   };
import { createHash } from 'node:crypto';
import { mkdir, readFile, rename, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';

import { optionsOf, runOptionsOf } from './arguments.js';
import { createPool } from './pool.js';
import { ready, version } from './index.js';

const PNG = /\.png$/i;

// Paths with '/' between names, as globs are written, on every system.
function normalizePath(file) {
  return file.split(path.sep).join('/');
}

// A glob as a RegExp over paths relative to the root: `**` any folders, `*` and `?` within
// a name, `{a,b}` either, `[...]` a class.
function globRegExp(glob) {
  let pattern = '';
  let braces = 0;
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === '*' && glob[i + 1] === '*') {
      const wholeName = (i === 0 || glob[i - 1] === '/') && (glob[i + 2] === '/' || i + 2 === glob.length);
      pattern += wholeName ? (glob[i + 2] === '/' ? '(?:[^/]*/)*' : '.*') : '[^/]*';
      i += wholeName && glob[i + 2] === '/' ? 2 : 1;
    } else if (c === '*') {
      pattern += '[^/]*';
    } else if (c === '?') {
      pattern += '[^/]';
    } else if (c === '{') {
      braces += 1;
      pattern += '(?:';
    } else if (c === '}' && braces > 0) {
      braces -= 1;
      pattern += ')';
    } else if (c === ',' && braces > 0) {
      pattern += '|';
    } else if (c === '[') {
      const end = glob.indexOf(']', i + 1);
      if (end < 0) {
        pattern += '\\[';
      } else {
        pattern += `[${glob.slice(i + 1, end).replace(/^!/, '^').replace(/\\/g, '\\\\')}]`;
        i = end;
      }
    } else {
      pattern += c.replace(/[.+^$()|\\]/g, '\\$&');
    }
  }
  return new RegExp(`^${pattern}$`);
}

// Whether a file (an absolute path) is one of `include` and none of `exclude`: globs from
// the root, or RegExps tested on the absolute path.
function fileFilter(include, exclude, root) {
  const matchers = (patterns) => [patterns ?? []].flat().map((pattern) => {
    if (pattern instanceof RegExp) return (file) => pattern.test(file);
    if (typeof pattern !== 'string') throw new TypeError(`halofix: include and exclude take globs and RegExps, got ${typeof pattern}`);
    const regexp = globRegExp(normalizePath(path.isAbsolute(pattern) ? path.relative(root, pattern) : pattern).replace(/^\.\//, ''));
    return (file) => regexp.test(normalizePath(path.relative(root, file)));
  });
  const included = matchers(include);
  const excluded = matchers(exclude);
  return (file) => included.some((test) => test(file)) && !excluded.some((test) => test(file));
}

// The options of each folder (paths relative to the root, '/' between names), the most
// specific first; a file takes those of the innermost folder that holds it, over `options`.
function folderTable(options, folders) {
  if (folders === null || typeof folders !== 'object') {
    throw new TypeError('halofix: folders must be an object of folder paths and their options');
  }
  return Object.entries(folders)
    .map(([folder, own]) => {
      const merged = { ...options, ...optionsOf(own, ['premul', 'radius', 'fill', 'compress', 'strip']) };
      // premul in a folder drops the dilation's options given for the whole app there.
      if (own.premul === true) {
        delete merged.radius;
        delete merged.fill;
      }
      runOptionsOf(merged);
      return { folder: normalizePath(folder).replace(/^\.(?:\/|$)|\/+$/g, ''), options: merged };
    })
    .sort((a, b) => b.folder.length - a.folder.length);
}

export default function halofix({ include = '**/*.png', exclude, options = {}, folders = {}, cacheDir } = {}) {
  runOptionsOf(options);
  const byFolder = folderTable(options, folders);
  let root;
  let filter;
  let cache;
  let logger;
  let pool = null;
  let key = null; // what every cache name starts from: the library's version
  let counts = { fixed: 0, cached: 0 };
  const making = new Map(); // cache file → its promise, for a texture imported twice at once
  const sources = new Map(); // texture → the cache file made of it, for the dev server

  function optionsFor(file) {
    const relative = normalizePath(path.relative(root, file));
    return byFolder.find(({ folder }) => folder === '' || relative.startsWith(`${folder}/`))?.options ?? options;
  }

  // The fixed copy of `file` in the cache, made unless it is there already.
  async function fixedCopy(file) {
    if (key === null) {
      await ready();
      key = `halofix ${version()}`;
    }
    const bytes = await readFile(file);
    const chosen = optionsFor(file);
    const name = createHash('sha256').update(key).update(JSON.stringify(chosen)).update(bytes).digest('hex').slice(0, 24);
    const target = path.join(cache, name, path.basename(file));
    sources.set(file, target);
    if (!making.has(target)) {
      making.set(target, (async () => {
        if (await stat(target).then((info) => info.isFile(), () => false)) {
          counts.cached += 1;
          return;
        }
        pool ??= createPool();
        let png;
        try {
          png = await pool.fix(bytes, chosen);
        } catch (error) {
          throw new Error(`halofix: ${normalizePath(path.relative(root, file))}: ${error.message}`, { cause: error });
        }
        await mkdir(path.dirname(target), { recursive: true });
        const temporary = `${target}.${process.pid}.tmp`;
        await writeFile(temporary, png);
        await rename(temporary, target);
        counts.fixed += 1;
      })().finally(() => making.delete(target)));
    }
    await making.get(target);
    return target;
  }

  return {
    name: 'halofix',
    enforce: 'pre',

    // The package loads its WebAssembly and its worker from files beside its modules,
    // which the dependency optimizer's single bundle would not have.
    config: () => ({ optimizeDeps: { exclude: ['halofix'] } }),

    configResolved(config) {
      root = config.root;
      logger = config.logger;
      filter = fileFilter(include, exclude, root);
      cache = cacheDir ? path.resolve(root, cacheDir) : path.join(config.cacheDir, 'halofix');
    },

    async resolveId(source, importer, resolveOptions) {
      if (!/\.png(?:[?#]|$)/i.test(source)) return null;
      const resolved = await this.resolve(source, importer, { ...resolveOptions, skipSelf: true });
      if (!resolved || resolved.external) return null;
      const at = resolved.id.search(/[?#]/);
      const file = at < 0 ? resolved.id : resolved.id.slice(0, at);
      const query = at < 0 ? '' : resolved.id.slice(at);
      if (!PNG.test(file) || file.startsWith(cache) || !filter(file)) return null;
      this.addWatchFile?.(file);
      return (await fixedCopy(file)) + query;
    },

    buildStart() {
      counts = { fixed: 0, cached: 0 };
    },

    async buildEnd() {
      if (counts.fixed + counts.cached > 0) {
        logger.info(`halofix: ${counts.fixed} texture${counts.fixed === 1 ? '' : 's'} fixed, ${counts.cached} taken from the cache (${normalizePath(path.relative(root, cache))})`);
      }
      await pool?.close();
      pool = null;
    },

    // A texture changed while the dev server runs: the modules that import it are made
    // anew, and import its new fixed copy.
    configureServer(server) {
      server.watcher.on('change', (file) => {
        const target = sources.get(file);
        if (target === undefined) return;
        sources.delete(file);
        for (const module of server.moduleGraph.getModulesByFile(target) ?? []) {
          for (const importer of module.importers) server.moduleGraph.invalidateModule(importer);
        }
        server.ws.send({ type: 'full-reload' });
      });
    },
  };
}
