// What differs between Node and browsers, found at run time so that one set of modules
// serves both, unbundled or through any bundler: Node's built-in modules are reached through
// process.getBuiltinModule, which bundlers building for browsers leave alone, and (before
// Node 20.16) through an import with a computed name, which they leave alone too.

export const inNode = typeof process === 'object' && typeof process.versions?.node === 'string';

// Node's built-in module `name` ('fs', 'worker_threads'...), or null where it cannot be had
// synchronously (a browser; Node before 20.16).
export function nodeModuleNow(name) {
  return inNode ? process.getBuiltinModule?.(`node:${name}`) ?? null : null;
}

// Node's built-in module `name`, however it can be had.
export async function nodeModule(name) {
  return nodeModuleNow(name) ?? import(/* webpackIgnore: true */ /* @vite-ignore */ `node:${name}`);
}
