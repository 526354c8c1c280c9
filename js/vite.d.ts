// Types of halofix/vite (src/vite.js).
import type { Plugin } from 'vite';
import type { FixOptions } from './index.js';

export interface HalofixPluginOptions {
  /** Globs of the PNG files to fix, from Vite's root; default '**\/*.png'. */
  include?: string | RegExp | Array<string | RegExp>;
  /** Globs of PNG files left as they are. */
  exclude?: string | RegExp | Array<string | RegExp>;
  /** fix()'s options for every texture, the command line's (default: none, as `halofix in out`). */
  options?: FixOptions;
  /** Options for the textures in a folder (a path from Vite's root), over `options`; the innermost folder counts. */
  folders?: Record<string, FixOptions>;
  /** Where the fixed copies are kept between builds; default: halofix/ in Vite's cacheDir. */
  cacheDir?: string;
}

/** A Vite plugin: fixes the PNG textures the app imports, in builds and in the dev server. */
export default function halofix(options?: HalofixPluginOptions): Plugin;
