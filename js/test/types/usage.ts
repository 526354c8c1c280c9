// Compiled (never run) by types.test.js with tsc --noEmit: the package's types, imported
// by its name as a user's program imports them, accept what the functions take and
// refuse what they refuse.
import {
  HalofixError, STATUS, createPool, decode, dilate, encodePng, fix, measureHalo, premultiply, version,
  type DecodedImage, type FixOptions, type Pool, type Status,
} from 'halofix';

declare const bytes: Uint8Array;
declare const canvasPixels: ImageData;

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
  const decoded: DecodedImage = await pool.decode(bytes);
  const dilated: ImageData = await pool.dilate(canvasPixels, { radius: 'all' });
  await pool.premultiply(decoded);
  const encoded: Uint8Array = await pool.encodePng(decoded, { compress: 'small' });
  const figures: number[] = await pool.measureHalo(decoded, dilated);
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
