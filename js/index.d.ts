// Types of the npm package halofix (src/index.js). TypeScript 5.7 or later: what the
// package returns is typed as backed by an ArrayBuffer (as it is), so that `new
// ImageData(decode(bytes).data, ...)` and `new Blob([fix(bytes)])` compile.

/** Encoded bytes: a Uint8Array (a Node Buffer is one), any other ArrayBuffer view, or an ArrayBuffer. */
export type Bytes = ArrayBufferView | ArrayBuffer | SharedArrayBuffer;

/**
 * RGBA pixels: width × height pixels of four bytes R, G, B, A, rows from top to bottom
 * with no padding, so `data.length === width * height * 4`. An ImageData is one as it is.
 * Width and height are 1 to 16777216.
 */
export interface Image {
  data: Uint8Array | Uint8ClampedArray;
  readonly width: number;
  readonly height: number;
}

/** What decode() gives: an ImageData's shape, and the channels the file holds. */
export interface DecodedImage {
  data: Uint8ClampedArray<ArrayBuffer>;
  width: number;
  height: number;
  /** 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA: below 4 the file had no alpha channel. */
  channels: 1 | 2 | 3 | 4;
}

/** `halofix -radius`: 1 to 65535 passes, or 'all' for every transparent pixel. */
export type Radius = number | 'all';
export type Fill = 'mean' | 'smooth';
export type Compression = 'fast' | 'default' | 'small';

export interface DilateOptions {
  /** How far colour spreads; left out: 1, or 'all' with fill 'smooth' (as on the command line). */
  radius?: Radius | null;
  /** The colour beyond the first pixel out; 'mean' (the default) or 'smooth'. */
  fill?: Fill | null;
}

export interface EncodeOptions {
  /** 'default' (libpng's defaults), 'fast', or 'small' (the smallest PNG of the same pixels). */
  compress?: Compression | null;
}

/** fix()'s options, the command line's: premultiply instead of dilating, or dilate with radius and fill. */
export type FixOptions = EncodeOptions & (
  | (DilateOptions & { premul?: false | null })
  | { premul: true; radius?: undefined | null; fill?: undefined | null }
) & {
  /** Write only the pixels, without the input's kept chunks (-strip). */
  strip?: boolean | null;
};

/** The C API's status numbers. */
export declare const STATUS: Readonly<{
  OK: 0;
  INVALID_ARGUMENT: 1;
  OUT_OF_MEMORY: 2;
  CANNOT_OPEN: 3;
  CANNOT_READ: 4;
  NOT_AN_IMAGE: 5;
  TOO_LARGE: 6;
  TRUNCATED: 7;
  DAMAGED: 8;
  ENCODE_FAILED: 9;
  CANNOT_SAVE: 10;
}>;

export type Status = (typeof STATUS)[keyof typeof STATUS];

/**
 * A file the library cannot decode or encode: the message is the tool's ("truncated",
 * "not an image this tool reads", "invalid image size (60000,60000)", "damaged or
 * unsupported image data"). Wrong arguments are TypeError or RangeError instead, and so
 * is memory running out (RangeError).
 */
export declare class HalofixError extends Error {
  /** `statusText` left out is the library's own, which needs it loaded (ready()). */
  constructor(message: string, status: Status, statusText?: string);
  readonly name: 'HalofixError';
  /** The C API's number (STATUS). */
  readonly status: Status;
  /** Its short name: "truncated", "image too large"... */
  readonly statusText: string;
}

/**
 * Resolves once the functions below can be called on this thread. In a browser it fetches
 * and compiles the WebAssembly (once: pools share it); until then they throw. In Node
 * 20.16 and later they load it themselves when first called.
 */
export declare function ready(): Promise<void>;

/** The library's version, "MAJOR.MINOR.PATCH". */
export declare function version(): string;

/**
 * Decodes a PNG, JPEG, BMP, TGA, PSD, GIF, HDR, PIC or PNM file (recognised by content)
 * with the tool's limits. Throws HalofixError for a file it refuses.
 */
export declare function decode(bytes: Bytes): DecodedImage;

/** Spreads colour into the fully transparent pixels, in place; returns the same image. */
export declare function dilate<T extends Image>(image: T, options?: DilateOptions | null): T;

/** Multiplies colour by alpha, in place; returns the same image. */
export declare function premultiply<T extends Image>(image: T): T;

/** Encodes the pixels (only read) as the PNG file the tool writes. */
export declare function encodePng(image: Image, options?: EncodeOptions | null): Uint8Array<ArrayBuffer>;

/**
 * How much halo `result` shows against `original`, the image it was made from, when it is
 * scaled down: the figures for windows of 2, 4, 8 and 16 pixels, in that order, each the
 * colour error (0-255) of the partly transparent windows weighted by their alpha (0 where
 * there is none). Both are only read and must be the same size. `halofix -measure`'s and
 * the C library's figures, to the last bit.
 */
export declare function measureHalo(original: Image, result: Image): [number, number, number, number];

/**
 * The tool's whole run for one file: the PNG that `halofix [options] input output`
 * writes, a PNG input's kept chunks included. Throws HalofixError for a file it refuses.
 */
export declare function fix(bytes: Bytes, options?: FixOptions | null): Uint8Array<ArrayBuffer>;

export interface PoolOptions {
  /** Workers, 1 to 1024; left out: the cores available. */
  size?: number | null;
}

/** Where a pool's job is, as its worker reports it. */
export interface JobProgress {
  /**
   * 'started': a worker took it; then, for fix(), each step of the tool's run as it
   * starts: 'decode', 'dilate' or 'premultiply', 'encode'.
   */
  step: 'started' | 'decode' | 'dilate' | 'premultiply' | 'encode';
}

/** A pool job's own options. */
export interface JobOptions {
  /**
   * Aborts the job: one waiting leaves the queue, one running ends with its worker (the
   * pool starts another). The job rejects with the signal's reason.
   */
  signal?: AbortSignal | null;
  /** Called as the job gets to each step; what it throws is reported, not the job's failure. */
  onProgress?: ((progress: JobProgress) => void) | null;
}

/**
 * The same functions on worker threads (Node's worker_threads, or module Web Workers in
 * a browser), each with its own WebAssembly instance made from the one compiled module.
 * Arguments are checked before a job is sent; every failure is a rejection. Inputs are
 * copied (the caller's buffers stay usable); results are the caller's own.
 */
export interface Pool {
  /** The most workers it runs at once; they start as jobs come. */
  readonly size: number;
  fix(bytes: Bytes, options?: FixOptions | null, job?: JobOptions | null): Promise<Uint8Array<ArrayBuffer>>;
  decode(bytes: Bytes, job?: JobOptions | null): Promise<DecodedImage>;
  /** The pixels are read now and the result written into the same image when it resolves. */
  dilate<T extends Image>(image: T, options?: DilateOptions | null, job?: JobOptions | null): Promise<T>;
  premultiply<T extends Image>(image: T, job?: JobOptions | null): Promise<T>;
  encodePng(image: Image, options?: EncodeOptions | null, job?: JobOptions | null): Promise<Uint8Array<ArrayBuffer>>;
  measureHalo(original: Image, result: Image, job?: JobOptions | null): Promise<[number, number, number, number]>;
  /** Takes no more jobs, lets those given finish, then ends the workers. */
  close(): Promise<void>;
  /** Ends the workers now; jobs not finished are rejected. */
  terminate(): Promise<void>;
}

export declare function createPool(options?: PoolOptions | null): Pool;
