// Compiled (never run) by types.test.js with tsc --noEmit: the package's types, imported
// by its name as a user's program imports them, accept what the functions take and
// refuse what they refuse.
import {
  HalofixError, STATUS, createPool, decode, dilate, encodePng, fix, measureHalo, premultiply, ready, version,
  type DecodedImage, type FixOptions, type JobProgress, type Pool, type Status,
} from 'halofix';

declare const bytes: Uint8Array;
declare const canvasPixels: ImageData;

await ready();
const text: string = version();
const image: DecodedImage = decode(bytes);
const channels: 1 | 2 | 3 | 4 = image.channels;
const fromArrayBuffer: DecodedImage = decode(new ArrayBuffer(8));
const fromView: Uint8Array = fix(new DataView(new ArrayBuffer(8), 2), { radius: 'all', compress: 'small', strip: true });

const same: ImageData = dilate(canvasPixels, { radius: 8, fill: 'smooth' });
premultiply(same);
const png: Uint8Array = encodePng({ data: new Uint8Array(4), width: 1, height: 1 }, { compress: 'fast' });
const premultiplied: Uint8Array = fix(bytes, { premul: true, compress: 'default' });
const options: FixOptions = { fill: 'mean', radius: null };
const [at2, at4, at8, at16]: [number, number, number, number] = measureHalo(image, same);

// What the package returns goes into the DOM's own types as it is (lib "dom").
const shown: ImageData = new ImageData(decode(bytes).data, image.width, image.height);
const download: Blob = new Blob([fix(bytes)], { type: 'image/png' });
const encoded: Blob = new Blob([encodePng(shown)]);

try {
  fix(bytes);
} catch (error) {
  if (error instanceof HalofixError) {
    const status: Status = error.status;
    const truncated: boolean = status === STATUS.TRUNCATED;
    const words: string = error.statusText + error.message + String(truncated);
  }
}

async function inWorkers(): Promise<void> {
  const pool: Pool = createPool({ size: 4 });
  const size: number = pool.size;
  const outputs: Uint8Array[] = await Promise.all([pool.fix(bytes), pool.fix(bytes, { premul: true })]);
  const steps: string[] = [];
  const watched = await pool.fix(bytes, null, {
    signal: AbortSignal.timeout(60000),
    onProgress: (progress: JobProgress) => steps.push(progress.step),
  });
  const pooled: Blob = new Blob([watched, await pool.encodePng(image, { compress: 'fast' }, { signal: null })]);
  const original: DecodedImage = await pool.decode(bytes);
  const dilated: ImageData = await pool.dilate(canvasPixels, { radius: 'all' });
  await pool.premultiply(original);
  const small: Uint8Array = await pool.encodePng(original, { compress: 'small' });
  const figures: number[] = await pool.measureHalo(original, dilated);
  await pool.close();
  await pool.terminate();
}

// @ts-expect-error: premul takes no radius, as -premul takes no -radius
fix(bytes, { premul: true, radius: 4 });
// @ts-expect-error: premul takes no fill
fix(bytes, { premul: true, fill: 'smooth' });
// @ts-expect-error: no such compression level
encodePng(image, { compress: 'best' });
// @ts-expect-error: no such fill
dilate(image, { fill: 'blur' });
// @ts-expect-error: a file name is not bytes
decode('in.png');
// @ts-expect-error: pixels are bytes
dilate({ data: [0, 0, 0, 0], width: 1, height: 1 });
// @ts-expect-error: no such option
createPool({ workers: 2 });
// @ts-expect-error: the measure takes two images
measureHalo(image);
// @ts-expect-error: the status is read-only
STATUS.OK = 1;
// @ts-expect-error: a job's options are its own, not the tool's
createPool().fix(bytes, { signal: AbortSignal.timeout(1) });
// @ts-expect-error: no such step
const step: JobProgress['step'] = 'save';
