// A worker that draws the pictures of a run's own pixels while the run goes on: a fixing
// worker sends it the decoded image and the result through a channel of their own, so
// that no copy of a large image passes through the page's thread; the pictures (mip
// levels as ImageBitmaps) go to the page. It holds no instance of the library.
import { pyramid } from './mips.js';

self.onmessage = ({ data: { job, port } }) => {
  port.onmessage = async ({ data }) => {
    if (data.end) {
      port.close();
      return;
    }
    const { side, pixels, width, height, premultiplied } = data;
    const made = pyramid({ data: pixels, width, height }, { premultiplied });
    const bitmaps = await Promise.all(made.levels.map((level) => createImageBitmap(new ImageData(level.data, level.width, level.height))));
    self.postMessage({ job, side, bitmaps, first: made.first, width, height }, bitmaps);
  };
};
