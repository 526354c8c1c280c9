// A stand-in for the pool's worker whose module fails as it loads, as a worker whose
// WebAssembly cannot be instantiated does.
throw new Error('cannot load the library here');
